// The account line: the current account and the accounts to switch to.
import { onDraw } from '../frame.js';
import { $, setText } from '../dom.js';
import { accountDescription, accountOptionLabel } from '../format.js';
import { state } from '../model.js';

export function renderAccount() {
  setText($('account-desc'), state.currentAccount ? accountDescription(state.currentAccount) : '');
  const accounts = state.accounts;
  if (accounts.length === 0) return;
  const select = $('account-select');
  const ids = accounts.map((a) => (a ? a.id : '')).join(',');
  if (select.dataset.ids !== ids) {
    select.replaceChildren();
    for (const a of accounts) {
      if (!a) continue;
      const opt = document.createElement('option');
      opt.value = a.id;
      opt.textContent = accountOptionLabel(a);
      select.append(opt);
    }
    select.dataset.ids = ids;
  }
  if (state.accountId && select.value !== state.accountId) select.value = state.accountId;
}

onDraw('account', renderAccount);
