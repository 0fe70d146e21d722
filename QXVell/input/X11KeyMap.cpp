#include "QXVell/input/X11KeyMap.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace qxvell::X11KeyMap {

namespace {

struct Row {
    uint16_t vk;
    uint32_t keysym;
};

// Keys without a counterpart on a PC keyboard's X map fall back to the key of the same name.
constexpr Row kRows[] = {
    {8, XK_BackSpace},     {9, XK_Tab},          {12, XK_Clear},       {13, XK_Return},
    {16, XK_Shift_L},      {17, XK_Control_L},   {18, XK_Alt_L},       {19, XK_Pause},
    {20, XK_Caps_Lock},    {21, XK_Hiragana_Katakana},                 {25, XK_Zenkaku_Hankaku},
    {27, XK_Escape},       {28, XK_Henkan},      {29, XK_Muhenkan},    {32, XK_space},
    {33, XK_Prior},        {34, XK_Next},        {35, XK_End},         {36, XK_Home},
    {37, XK_Left},         {38, XK_Up},          {39, XK_Right},       {40, XK_Down},
    {44, XK_Print},        {45, XK_Insert},      {46, XK_Delete},      {47, XK_Help},
    {91, XK_Super_L},      {92, XK_Super_R},     {106, XK_KP_Multiply}, {107, XK_KP_Add},
    {108, XK_KP_Separator}, {109, XK_KP_Subtract}, {110, XK_KP_Decimal}, {111, XK_KP_Divide},
    {144, XK_Num_Lock},    {145, XK_Scroll_Lock}, {160, XK_Shift_L},   {161, XK_Shift_R},
    {162, XK_Control_L},   {163, XK_Control_R},  {164, XK_Alt_L},      {165, XK_Alt_R},
    {186, XK_semicolon},   {187, XK_equal},      {188, XK_comma},      {189, XK_minus},
    {190, XK_period},      {191, XK_slash},      {192, XK_grave},      {219, XK_bracketleft},
    {220, XK_backslash},   {221, XK_bracketright}, {222, XK_apostrophe}, {226, XK_less},
    {173, XF86XK_AudioMute}, {174, XF86XK_AudioLowerVolume}, {175, XF86XK_AudioRaiseVolume},
    {176, XF86XK_AudioNext}, {177, XF86XK_AudioPrev}, {179, XF86XK_AudioPlay},
};

uint32_t tableKeysym(uint32_t vk) {
    if (vk >= 48 && vk <= 57) return XK_0 + (vk - 48);
    if (vk >= 65 && vk <= 90) return XK_a + (vk - 65);
    if (vk >= 96 && vk <= 105) return XK_KP_0 + (vk - 96);
    if (vk >= 112 && vk <= 131) return XK_F1 + (vk - 112);  // F1..F20
    for (const Row& r : kRows)
        if (r.vk == vk) return r.keysym;
    return 0;
}

}  // namespace

uint32_t keysym(uint32_t vk, uint32_t scanCode, bool extended) {
    if (vk == 13 && extended) return XK_KP_Enter;
    if (vk == 16 && scanCode == 54) return XK_Shift_R;
    if (vk == 17 && extended) return XK_Control_R;
    if (vk == 18 && extended) return XK_Alt_R;
    return tableKeysym(vk);
}

bool isModifier(uint32_t ks) {
    switch (ks) {
        case XK_Shift_L:
        case XK_Shift_R:
        case XK_Control_L:
        case XK_Control_R:
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Super_L:
        case XK_Super_R:
            return true;
        default:
            return false;
    }
}

bool isMedia(uint32_t ks) {
    switch (ks) {
        case XF86XK_AudioMute:
        case XF86XK_AudioLowerVolume:
        case XF86XK_AudioRaiseVolume:
        case XF86XK_AudioNext:
        case XF86XK_AudioPrev:
        case XF86XK_AudioPlay:
            return true;
        default:
            return false;
    }
}

uint32_t textKeysym(uint32_t cp) {
    // Line breaks, tabs and backspaces typed as text are the keys applications act on; the keysyms
    // of the same numbers are not. The other control characters have no key.
    switch (cp) {
        case 0x0A:
        case 0x0D:
            return XK_Return;
        case 0x09:
            return XK_Tab;
        case 0x08:
            return XK_BackSpace;
        default:
            break;
    }
    if (cp < 0x20 || cp == 0x7F || cp > 0x10FFFF) return 0;
    return cp < 0x100 ? cp : 0x01000000 + cp;
}

}  // namespace qxvell::X11KeyMap
