// KeyboardEvent.code to the Windows virtual-key code the host injects, with the extended-key mark
// (the keys that the original keyboard sends with an E0 prefix).

const table = new Map();

function add(code, vk, extended = false) {
  table.set(code, { vk, extended });
}

for (let i = 0; i < 26; i += 1) add("Key" + String.fromCharCode(65 + i), 65 + i);
for (let i = 0; i < 10; i += 1) add("Digit" + i, 48 + i);
for (let i = 0; i < 10; i += 1) add("Numpad" + i, 96 + i);
for (let i = 1; i <= 24; i += 1) add("F" + i, 111 + i);

[
  ["Backspace", 8], ["Tab", 9], ["Enter", 13], ["ShiftLeft", 160], ["ShiftRight", 161],
  ["ControlLeft", 162], ["ControlRight", 163, true], ["AltLeft", 164], ["AltRight", 165, true],
  ["Pause", 19], ["CapsLock", 20], ["Escape", 27], ["Space", 32],
  ["PageUp", 33, true], ["PageDown", 34, true], ["End", 35, true], ["Home", 36, true],
  ["ArrowLeft", 37, true], ["ArrowUp", 38, true], ["ArrowRight", 39, true], ["ArrowDown", 40, true],
  ["PrintScreen", 44, true], ["Insert", 45, true], ["Delete", 46, true],
  ["MetaLeft", 91, true], ["MetaRight", 92, true], ["OSLeft", 91, true], ["OSRight", 92, true],
  ["ContextMenu", 93, true],
  ["NumpadMultiply", 106], ["NumpadAdd", 107], ["NumpadComma", 108], ["NumpadSubtract", 109],
  ["NumpadDecimal", 110], ["NumpadDivide", 111, true], ["NumpadEnter", 13, true], ["NumLock", 144, true],
  ["ScrollLock", 145],
  ["Semicolon", 186], ["Equal", 187], ["Comma", 188], ["Minus", 189], ["Period", 190], ["Slash", 191],
  ["Backquote", 192], ["BracketLeft", 219], ["Backslash", 220], ["BracketRight", 221], ["Quote", 222],
  ["IntlBackslash", 226], ["IntlRo", 193], ["IntlYen", 220],
  ["Lang1", 21], ["Lang2", 25], ["KanaMode", 21], ["Convert", 28], ["NonConvert", 29],
  ["AudioVolumeMute", 173, true], ["AudioVolumeDown", 174, true], ["AudioVolumeUp", 175, true],
  ["MediaTrackNext", 176, true], ["MediaTrackPrevious", 177, true], ["MediaStop", 178, true],
  ["MediaPlayPause", 179, true],
].forEach(([code, vk, extended]) => add(code, vk, !!extended));

// {vk, extended} for a KeyboardEvent.code, or null for a key the host has no code for.
export function virtualKey(code) {
  return table.get(code) || null;
}
