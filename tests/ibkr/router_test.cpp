// The router's shared market-data stream without sockets: messages in, queues out.
#include <gtest/gtest.h>

#include "core/ibkr/tws/router.h"

namespace quillon::ibkr::tws {
namespace {

std::vector<Message> drain(AnswerQueue& q) {
  std::vector<Message> out;
  Message m;
  while (q.try_pop(m) == Wait::Item) out.push_back(m);
  return out;
}

TEST(TwsRouter, MarketDataLinesShareOneBoundedStream) {
  Router router;
  auto stream = router.open_stream(3);
  router.attach_request(7, stream);
  router.attach_request(8, stream);

  // Ticks, depth rows, prints and notices of either line reach the stream.
  EXPECT_TRUE(router.route(TickPrice{7, 1, 10.0, 100.0}));
  EXPECT_TRUE(router.route(DepthRow{8, 0, "ARCA", 0, 1, 10.0, 100.0}));
  EXPECT_TRUE(router.route(Notice{8, 354, "not subscribed"}));
  auto got = drain(*stream);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<TickPrice>(got[0]));
  EXPECT_TRUE(std::holds_alternative<DepthRow>(got[1]));
  EXPECT_EQ(std::get<Notice>(got[2]).code, 354);

  // A released line's late messages go nowhere.
  router.close_request(7);
  EXPECT_FALSE(router.route(TickPrice{7, 1, 10.0, 100.0}));

  // Nobody reading: the newest messages are kept, the oldest dropped.
  for (int i = 0; i < 5; ++i) router.route(TradePrint{8, i, 10.0 + i, 1.0, "ARCA"});
  got = drain(*stream);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<TradePrint>(got.front()).time, 2);
  EXPECT_EQ(stream->dropped(), 2u);

  // The connection's end ends the stream, and a stream opened later is born ended.
  router.close_all();
  EXPECT_TRUE(stream->ended());
  EXPECT_TRUE(router.open_stream(3)->ended());
}

}  // namespace
}  // namespace quillon::ibkr::tws
