// Connects an independent TWS API client to tws-sim and checks what it decodes:
// managed accounts, positions, open orders, a market order's fill, refused orders,
// symbol search, contract details, the day's executions, stop and stop-limit orders,
// the day's completed orders, streaming quotes, depth and tick-by-tick trades,
// brackets, trailing stops and a change in place.
// Exits non-zero on the first mismatch.
"use strict";
const { IBApi, EventName, SecType, OrderAction, OrderType } = require("@stoqey/ib");

const port = parseInt(process.argv[2], 10);
if (!port) {
  console.error("usage: node crosscheck.js <port>");
  process.exit(2);
}

const ib = new IBApi({ host: "127.0.0.1", port });

// This client reads a completed order as if every field the message ever carried
// were present, and so skips the advisor-profile field that TWS still writes below
// server version 177 (its open-order reader, and TWS's own clients, follow the
// server version). The simulator speaks 176; the one field is taken out of each
// completed order here, after checking it is where TWS puts it, so that every
// other field is read in its true place.
const FA_PROFILE_AT = 31;  // id, 11 contract fields, 15 order fields, FA group, method, percentage
let profilesTaken = 0;
const deliver = ib.controller.onMessage.bind(ib.controller);
ib.controller.onMessage = (tokens) => {
  if (tokens[0] === "101") {
    // The permanent id 8 places before the profile; the four advisor fields empty.
    check(/^\d+$/.test(tokens[FA_PROFILE_AT - 8]) && tokens.slice(FA_PROFILE_AT - 3, FA_PROFILE_AT + 1).join("") === "",
          "completed order layout: " + JSON.stringify(tokens));
    tokens = tokens.slice(0, FA_PROFILE_AT).concat(tokens.slice(FA_PROFILE_AT + 1));
    profilesTaken++;
  }
  deliver(tokens);
};
const NOTICES = new Set([2104, 2106, 2158, 202]);
const waiters = [];
let failed = false;

function fail(why) {
  if (failed) return;
  failed = true;
  console.error("crosscheck FAILED: " + why);
  ib.disconnect();
  process.exit(1);
}
function check(cond, why) {
  if (!cond) fail(why);
}
function approx(a, b) {
  return typeof a === "number" && Math.abs(a - b) < 1e-9;
}
// Resolves with the first event `name` whose arguments satisfy `pred`.
function waitFor(name, pred, ms = 5000) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => fail("timed out waiting for " + name), ms);
    const handler = (...args) => {
      if (pred && !pred(...args)) return;
      clearTimeout(timer);
      ib.off(name, handler);
      resolve(args);
    };
    ib.on(name, handler);
  });
}
function collect(itemEvent, endEvent, ms = 5000) {
  const items = [];
  const onItem = (...args) => items.push(args);
  ib.on(itemEvent, onItem);
  return waitFor(endEvent, null, ms).then(() => {
    ib.off(itemEvent, onItem);
    return items;
  });
}

// Errors a step expects, by request or order id.
const expectedErrors = new Map();
ib.on(EventName.error, (err, code, reqId) => {
  if (NOTICES.has(code)) return;
  const expected = expectedErrors.get(reqId);
  if (expected) {
    expectedErrors.delete(reqId);
    expected({ code, message: err && err.message });
    return;
  }
  fail(`error event: ${err && err.message} (code ${code}, id ${reqId})`);
});
function expectError(id, ms = 5000) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => fail("timed out waiting for an error for id " + id), ms);
    expectedErrors.set(id, (e) => {
      clearTimeout(timer);
      resolve(e);
    });
  });
}

const stock = (symbol) => ({ symbol, secType: SecType.STK, exchange: "SMART", currency: "USD" });

async function main() {
  const accountsP = waitFor(EventName.managedAccounts);
  const nextIdP = waitFor(EventName.nextValidId);
  ib.connect(4711);
  const [accounts] = await accountsP;
  check(accounts === "DU1234567,U7654321,DU2345678", "managed accounts: " + accounts);
  const [nextId] = await nextIdP;
  check(nextId === 1000, "next valid id: " + nextId);

  const positionsP = collect(EventName.position, EventName.positionEnd);
  ib.reqPositions();
  const positions = await positionsP;
  const aapl = positions.find(([acct, c]) => acct === "DU1234567" && c.symbol === "AAPL");
  check(aapl && aapl[1].conId === 265598 && approx(aapl[2], 100) && approx(aapl[3], 150.25),
        "AAPL position: " + JSON.stringify(aapl));
  const spy = positions.find(([acct, c]) => acct === "U7654321" && c.symbol === "SPY");
  check(spy && approx(spy[2], 10), "SPY position: " + JSON.stringify(spy));
  const amd = positions.find(([acct, c]) => acct === "DU2345678" && c.symbol === "AMD");
  check(amd && approx(amd[2], 50) && approx(amd[3], 155.5), "second paper account's AMD: " + JSON.stringify(amd));
  ib.cancelPositions();

  const statuses = [];
  const onStatus = (...args) => statuses.push(args);
  ib.on(EventName.orderStatus, onStatus);
  const openP = collect(EventName.openOrder, EventName.openOrderEnd);
  ib.reqAllOpenOrders();
  const open = await openP;
  ib.off(EventName.orderStatus, onStatus);
  const ids = open.map(([id]) => id).sort();
  check(JSON.stringify(ids) === "[101,102,103,104]", "open order ids: " + JSON.stringify(ids));
  const o104 = open.find(([id]) => id === 104);
  check(o104[2].account === "DU2345678" && o104[1].symbol === "AMD", "order 104: " + JSON.stringify(o104));
  const o101 = open.find(([id]) => id === 101);
  check(o101[1].symbol === "AAPL" && o101[2].action === "BUY" && approx(o101[2].totalQuantity, 10) &&
        o101[2].orderType === "LMT" && approx(o101[2].lmtPrice, 185.5) && o101[2].auxPrice === undefined &&
        o101[2].account === "DU1234567" && o101[3].status === "Submitted",
        "order 101: " + JSON.stringify(o101));
  const s102 = statuses.find(([id]) => id === 102);
  check(s102 && s102[1] === "PreSubmitted" && approx(s102[2], 1) && approx(s102[3], 4) && approx(s102[4], 419.5),
        "status 102: " + JSON.stringify(s102));

  const filledP = waitFor(EventName.orderStatus, (id, status) => id === nextId && status === "Filled");
  const openedP = waitFor(EventName.openOrder, (id) => id === nextId);
  ib.placeOrder(nextId, stock("AAPL"), {
    action: OrderAction.BUY, orderType: OrderType.MKT, totalQuantity: 2, account: "DU1234567", transmit: true,
  });
  const [, , filled, remaining, avg] = await filledP;
  check(approx(filled, 2) && approx(remaining, 0) && approx(avg, 190.25), "fill: " + [filled, remaining, avg]);
  const [, contract, order] = await openedP;
  check(contract.symbol === "AAPL" && order.orderType === "MKT", "placed order echo");

  // Orders TWS refuses before they become open orders: an error for the order id.
  const refusals = [
    ["NOSUCH", 10, undefined, 200],
    ["AAPL", 0.5, undefined, 434],
    ["AAPL", 1, 190.255, 110],
  ];
  for (let i = 0; i < refusals.length; i++) {
    const [symbol, qty, price, wantCode] = refusals[i];
    const id = nextId + 1 + i;
    const errP = expectError(id);
    ib.placeOrder(id, stock(symbol), {
      action: OrderAction.BUY, orderType: price ? OrderType.LMT : OrderType.MKT, lmtPrice: price,
      totalQuantity: qty, account: "DU1234567", transmit: true,
    });
    const e = await errP;
    check(e.code === wantCode && e.message.length > 0, `refusal of ${symbol} x${qty}: ` + JSON.stringify(e));
  }

  const samplesP = waitFor(EventName.symbolSamples);
  ib.reqMatchingSymbols(7001, "AAP");
  const [, samples] = await samplesP;
  check(samples.length === 1 && samples[0].contract.symbol === "AAPL" &&
        samples[0].contract.description === "APPLE INC" && samples[0].contract.primaryExch === "NASDAQ",
        "symbol samples: " + JSON.stringify(samples));

  const detailsP = collect(EventName.contractDetails, EventName.contractDetailsEnd);
  ib.reqContractDetails(7002, stock("AAPL"));
  const details = await detailsP;
  check(details.length === 1 && details[0][1].longName === "APPLE INC" && details[0][1].contract.conId === 265598 &&
        approx(details[0][1].minTick, 0.01) && details[0][1].tradingHours.startsWith("20250106:0400"),
        "contract details: " + JSON.stringify(details));

  const summaryP = collect(EventName.accountSummary, EventName.accountSummaryEnd);
  ib.reqAccountSummary(7003, "All", "NetLiquidation,$LEDGER:ALL");
  const summary = await summaryP;
  const nl = summary.find(([, acct, tag]) => acct === "DU1234567" && tag === "NetLiquidation");
  check(nl && nl[3] === "100000.5", "summary: " + JSON.stringify(summary));
  const nl2 = summary.find(([, acct, tag]) => acct === "DU2345678" && tag === "NetLiquidation");
  check(nl2 && nl2[3] === "250000", "second account's summary: " + JSON.stringify(summary));

  // The day's executions include the market order filled above.
  const execsP = collect(EventName.execDetails, EventName.execDetailsEnd);
  ib.reqExecutions(7004, { acctCode: "DU1234567" });
  const execs = await execsP;
  const fill = execs.find(([, , e]) => e.orderId === nextId);
  check(fill && fill[0] === 7004 && fill[1].symbol === "AAPL" && fill[2].side === "BOT" && approx(fill[2].shares, 2) &&
        approx(fill[2].price, 190.25) && approx(fill[2].cumQty, 2) && approx(fill[2].avgPrice, 190.25) &&
        fill[2].acctNumber === "DU1234567" && fill[2].execId.length > 0 && /^\d{8} \d\d:\d\d:\d\d$/.test(fill[2].time),
        "execution: " + JSON.stringify(fill));

  // Stop and stop-limit orders: the stop price travels as the auxiliary price.
  const stops = [
    [nextId + 4, "SELL", OrderType.STP, undefined, 150],
    [nextId + 5, "BUY", OrderType.STP_LMT, 201, 200],
  ];
  for (const [id, action, orderType, lmtPrice, auxPrice] of stops) {
    const openP = waitFor(EventName.openOrder, (oid) => oid === id);
    const statusP = waitFor(EventName.orderStatus, (oid) => oid === id);
    ib.placeOrder(id, stock("AAPL"), {
      action, orderType, lmtPrice, auxPrice, totalQuantity: 1, tif: "GTC", account: "DU1234567", transmit: true,
    });
    const [, contract, order, state] = await openP;
    check(contract.symbol === "AAPL" && order.orderType === orderType && approx(order.auxPrice, auxPrice) &&
          (lmtPrice === undefined ? order.lmtPrice === 0 : approx(order.lmtPrice, lmtPrice)) &&
          order.tif === "GTC" && order.permId === 500000 + id && state.status === "Submitted",
          `stop order ${id}: ` + JSON.stringify([contract, order, state]));
    const [, status, filled, remaining] = await statusP;
    check(status === "Submitted" && approx(filled, 0) && approx(remaining, 1), `stop status ${id}: ` + status);
    const cancelledP = waitFor(EventName.orderStatus, (oid, st) => oid === id && st === "Cancelled");
    ib.cancelOrder(id, "");
    await cancelledP;
  }

  // The day's completed orders: the market order's fill, the refusals of known
  // contracts, the cancelled stops; each named by its permanent id.
  const doneP = collect(EventName.completedOrder, EventName.completedOrdersEnd);
  ib.reqCompletedOrders(false);
  const done = await doneP;
  const byPerm = new Map(done.map(([c, o, s]) => [o.permId, { c, o, s }]));
  check(profilesTaken === done.length && done.length >= 5, "completed orders: " + JSON.stringify(done));
  const want = [
    [nextId, "BUY", OrderType.MKT, 2, undefined, undefined, "Filled", 2, /^Filled/],
    [nextId + 2, "BUY", OrderType.MKT, 0.5, undefined, undefined, "Inactive", 0, /^Rejected: The order size/],
    [nextId + 3, "BUY", OrderType.LMT, 1, 190.255, undefined, "Inactive", 0, /^Rejected: The price does not/],
    [nextId + 4, "SELL", OrderType.STP, 1, undefined, 150, "Cancelled", 0, /^Cancelled/],
    [nextId + 5, "BUY", OrderType.STP_LMT, 1, 201, 200, "Cancelled", 0, /^Cancelled/],
  ];
  for (const [id, action, orderType, qty, lmt, aux, status, filled, outcome] of want) {
    const got = byPerm.get(500000 + id);
    check(got && got.c.symbol === "AAPL" && got.c.conId === 265598 && got.o.action === action &&
          got.o.orderType === orderType && approx(got.o.totalQuantity, qty) &&
          (lmt === undefined ? got.o.lmtPrice === undefined : approx(got.o.lmtPrice, lmt)) &&
          (aux === undefined ? got.o.auxPrice === undefined : approx(got.o.auxPrice, aux)) &&
          got.o.account === "DU1234567" && got.s.status === status && approx(got.o.filledQuantity, filled) &&
          outcome.test(got.s.completedStatus) && /^\d{8} \d\d:\d\d:\d\d$/.test(got.s.completedTime),
          `completed order ${id}: ` + JSON.stringify(got));
  }
  // A contract TWS does not know never became an order.
  check(!byPerm.has(500000 + nextId + 1), "refusal of an unknown contract listed as an order");

  // Streaming quotes: bid, ask and last, each with its size.
  const ticks = new Map();
  const onPrice = (id, type, price) => id === 7005 && ticks.set("p" + type, price);
  const onSize = (id, type, size) => id === 7005 && ticks.set("s" + type, size);
  ib.on(EventName.tickPrice, onPrice);
  ib.on(EventName.tickSize, onSize);
  const quotedP = waitFor(EventName.tickPrice, (id, type) => id === 7005 && type === 4);
  ib.reqMktData(7005, stock("MSFT"), "", false, false);
  await quotedP;
  await new Promise((r) => setTimeout(r, 50));
  ib.off(EventName.tickPrice, onPrice);
  ib.off(EventName.tickSize, onSize);
  ib.cancelMktData(7005);
  check(ticks.get("p1") < ticks.get("p2") && ticks.get("p4") > 0 && ticks.get("s0") > 0 && ticks.get("s3") > 0 &&
        ticks.get("s5") > 0, "quote ticks: " + JSON.stringify([...ticks]));

  // A SMART depth book, a venue on every row.
  const rows = [];
  const onRow = (...args) => args[0] === 7006 && rows.push(args);
  ib.on(EventName.updateMktDepthL2, onRow);
  const lastRowP = waitFor(EventName.updateMktDepthL2, (id, pos, mm, op, side) => id === 7006 && pos === 4 && side === 1);
  ib.reqMktDepth(7006, stock("AAPL"), 10, true);
  await lastRowP;
  ib.off(EventName.updateMktDepthL2, onRow);
  ib.cancelMktDepth(7006, true);
  // [id, position, market maker, operation, side, price, size, smart depth]
  const bids = rows.filter((r) => r[4] === 1 && r[3] === 0);
  const asks = rows.filter((r) => r[4] === 0 && r[3] === 0);
  check(bids.length === 5 && asks.length === 5 && bids[0][2] === "NSDQ" && bids[0][5] < asks[0][5] &&
        bids[0][5] >= bids[4][5] && approx(bids[0][6], 100) && bids.every((r) => r[7] === true) &&
        rows.every((r) => String(r[5]).length <= 8),
        "depth rows: " + JSON.stringify(rows));

  // Every trade print, with its time and venue.
  const printP = waitFor(EventName.tickByTickAllLast, (id) => id === 7007);
  ib.reqTickByTickData(7007, stock("AAPL"), "AllLast", 0, false);
  const [, type, time, price, size, , exchange] = await printP;
  ib.cancelTickByTickData(7007);
  check(type === 2 && Math.abs(time - Date.now() / 1000) < 60 && price > 0 && size > 0 &&
        ["NSDQ", "ARCA"].includes(exchange), "trade print: " + JSON.stringify([type, time, price, size, exchange]));

  await tradeManagement(nextId + 20);

  ib.disconnect();
  console.log("crosscheck OK");
  process.exit(0);
}

// Brackets, trailing stops and a change in place, as this client writes them: the
// simulator must read each field where this client put it (our own encoder's orders
// are read from the same places, tests/ibkr) and describe the orders back with them.
async function tradeManagement(base) {
  const parent = base, stopLoss = base + 1, target = base + 2, trail = base + 3, trailLimit = base + 4;
  const group = "crosscheck-bracket-" + base;
  const common = { totalQuantity: 10, tif: "DAY", account: "DU1234567" };
  // Nothing is described before the last order of the bracket transmits it.
  let early = false;
  const onEarly = (id) => { if (id === parent) early = true; };
  ib.on(EventName.openOrder, onEarly);
  ib.placeOrder(parent, stock("AAPL"), {
    ...common, action: OrderAction.BUY, orderType: OrderType.LMT, lmtPrice: 180, transmit: false,
  });
  ib.placeOrder(stopLoss, stock("AAPL"), {
    ...common, action: OrderAction.SELL, orderType: OrderType.STP, auxPrice: 170, parentId: parent,
    ocaGroup: group, ocaType: 3, transmit: false,
  });
  await new Promise((r) => setTimeout(r, 100));
  ib.off(EventName.openOrder, onEarly);
  check(!early, "a bracket's entry was described before the bracket was transmitted");
  const described = [parent, stopLoss, target].map((id) => waitFor(EventName.openOrder, (oid) => oid === id));
  ib.placeOrder(target, stock("AAPL"), {
    ...common, action: OrderAction.SELL, orderType: OrderType.LMT, lmtPrice: 200, parentId: parent,
    ocaGroup: group, ocaType: 3, transmit: true,
  });
  const [[, , po, ps], [, , so, ss], [, , to, ts]] = await Promise.all(described);
  check(po.orderType === "LMT" && approx(po.lmtPrice, 180) && !po.parentId && ps.status === "Submitted",
        "bracket entry: " + JSON.stringify([po, ps]));
  check(so.orderType === "STP" && approx(so.auxPrice, 170) && so.parentId === parent && so.ocaGroup === group &&
        so.ocaType === 3 && ss.status === "PreSubmitted", "bracket stop-loss: " + JSON.stringify([so, ss]));
  check(to.orderType === "LMT" && approx(to.lmtPrice, 200) && to.parentId === parent && to.ocaGroup === group &&
        to.ocaType === 3 && ts.status === "PreSubmitted", "bracket take-profit: " + JSON.stringify([to, ts]));

  // The entry again under its id: a change in place.
  const changedP = waitFor(EventName.openOrder, (oid, c, o) => oid === parent && approx(o.lmtPrice, 181));
  ib.placeOrder(parent, stock("AAPL"), {
    ...common, action: OrderAction.BUY, orderType: OrderType.LMT, lmtPrice: 181, transmit: true,
  });
  const [, , changed, changedState] = await changedP;
  check(approx(changed.totalQuantity, 10) && changedState.status === "Submitted",
        "changed entry: " + JSON.stringify([changed, changedState]));

  // A trailing stop by amount: the trigger 2 under the last price (about 190.25).
  const trailP = waitFor(EventName.openOrder, (oid) => oid === trail);
  ib.placeOrder(trail, stock("AAPL"), {
    ...common, totalQuantity: 1, action: OrderAction.SELL, orderType: OrderType.TRAIL, auxPrice: 2, transmit: true,
  });
  const [, , tr, trState] = await trailP;
  check(tr.orderType === "TRAIL" && approx(tr.auxPrice, 2) && tr.trailingPercent === undefined &&
        Math.abs(tr.trailStopPrice - 188.25) < 0.2 && trState.status === "Submitted",
        "trailing stop: " + JSON.stringify([tr, trState]));

  // A trailing stop-limit by percent with its limit offset.
  const trailLimitP = waitFor(EventName.openOrder, (oid) => oid === trailLimit);
  ib.placeOrder(trailLimit, stock("AAPL"), {
    ...common, totalQuantity: 1, action: OrderAction.BUY, orderType: OrderType.TRAIL_LIMIT, trailingPercent: 1,
    lmtPriceOffset: 0.1, transmit: true,
  });
  const [, , tl] = await trailLimitP;
  check(tl.orderType === "TRAIL LIMIT" && tl.auxPrice === undefined && approx(tl.trailingPercent, 1) &&
        approx(tl.lmtPriceOffset, 0.1) && Math.abs(tl.trailStopPrice - 192.15) < 0.2,
        "trailing stop-limit: " + JSON.stringify(tl));

  // Cancelling the entry takes its inactive exits with it.
  const gone = [parent, stopLoss, target].map((id) =>
    waitFor(EventName.orderStatus, (oid, st) => oid === id && st === "Cancelled"));
  ib.cancelOrder(parent, "");
  await Promise.all(gone);
  for (const id of [trail, trailLimit]) {
    const cancelledP = waitFor(EventName.orderStatus, (oid, st) => oid === id && st === "Cancelled");
    ib.cancelOrder(id, "");
    await cancelledP;
  }
}

// Against a simulator without the live entitlement: a quote line is refused until
// delayed data is asked for, then comes as delayed ticks.
async function delayed() {
  const nextIdP = waitFor(EventName.nextValidId);
  ib.connect(4712);
  await nextIdP;
  const refusedP = expectError(7101);
  ib.reqMktData(7101, stock("AAPL"), "", false, false);
  const refused = await refusedP;
  check(refused.code === 354, "live quotes without entitlement: " + JSON.stringify(refused));

  ib.reqMarketDataType(3);
  const shownP = expectError(7102);
  const kindP = waitFor(EventName.marketDataType, (id) => id === 7102);
  const prices = new Map();
  const onPrice = (id, type, price) => id === 7102 && prices.set(type, price);
  ib.on(EventName.tickPrice, onPrice);
  const lastP = waitFor(EventName.tickPrice, (id, type) => id === 7102 && type === 68);
  ib.reqMktData(7102, stock("AAPL"), "", false, false);
  const shown = await shownP;
  check(shown.code === 10167, "delayed data notice: " + JSON.stringify(shown));
  const [, kind] = await kindP;
  check(kind === 3, "market data type: " + kind);
  await lastP;
  ib.off(EventName.tickPrice, onPrice);
  check(prices.get(66) < prices.get(67) && prices.get(68) > 0 && !prices.has(1),
        "delayed ticks: " + JSON.stringify([...prices]));
  ib.disconnect();
  console.log("crosscheck (delayed data) OK");
  process.exit(0);
}

(process.argv[3] === "delayed" ? delayed() : main()).catch((e) => fail(e && e.stack ? e.stack : String(e)));
setTimeout(() => fail("overall time limit"), 30000);
