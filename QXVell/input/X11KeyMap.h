#pragma once
// The viewer's Windows virtual-key codes as X keysyms: each key becomes the keysym of the key it
// names, so the host's own layout decides what it types.
#include <cstdint>

namespace qxvell::X11KeyMap {

// The keysym of a key record's key, 0 when it has none (the key is dropped).
uint32_t keysym(uint32_t vk, uint32_t scanCode, bool extended);
// Shift, Control, Alt and Super on either side.
bool isModifier(uint32_t keysym);
// The six media keys (volume, mute, tracks, play).
bool isMedia(uint32_t keysym);
// The keysym a typed UTF-32 code point stands for: line feed and carriage return as Return, tab
// as Tab, backspace as BackSpace, other control characters and DEL none (0), Latin-1 as it is,
// the rest as Unicode keysyms.
uint32_t textKeysym(uint32_t codePoint);

}  // namespace qxvell::X11KeyMap
