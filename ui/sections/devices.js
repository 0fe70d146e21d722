// The 设备 section: the device list, pairing and the file transfers, on the markup of the page.
import { Devices } from "../devices.js";

export function mount(root, ctx) {
  const devices = new Devices(document.getElementById("devices"), { open: ctx.open, sendFiles: ctx.sendFiles });
  ctx.files.nameOf = (id) => devices.nameOf(id);
  ctx.devices = devices;
  ctx.listen("signed-in", () => devices.refreshAccount());
  devices.refresh();
}
