// The account card of the 本机 section: sign-in state, the QR sign-in and the service address.
import { Account } from "../account.js";

export function mount(root, ctx) {
  const account = new Account(document.getElementById("account"), { signedIn: async () => ctx.signal("signed-in") });
  ctx.account = account;
  account.refresh();
}
