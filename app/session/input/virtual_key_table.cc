#include "session/input/virtual_key_table.h"

#include <X11/keysym.h>

#include <array>
#include <utility>

namespace kestov {

namespace {

struct Entry {
  uint16_t virtualKey;
  uint32_t keysym;
};

// Runs of consecutive codes and keysyms.
constexpr std::pair<uint16_t, uint32_t> kRuns[][2] = {
    {{65, XK_a}, {90, XK_z}},
    {{48, XK_0}, {57, XK_9}},
    {{112, XK_F1}, {135, XK_F24}},
    {{96, XK_KP_0}, {105, XK_KP_9}},
};

// Single keys; where a code appears twice, the first entry is the one the
// host presses and both map back to it.
constexpr Entry kKeys[] = {
    {106, XK_KP_Multiply}, {107, XK_KP_Add},     {109, XK_KP_Subtract}, {110, XK_KP_Decimal},
    {111, XK_KP_Divide},   {144, XK_Num_Lock},   {8, XK_BackSpace},     {9, XK_Tab},
    {13, XK_Return},       {27, XK_Escape},      {32, XK_space},        {33, XK_Prior},
    {34, XK_Next},         {35, XK_End},         {36, XK_Home},         {37, XK_Left},
    {38, XK_Up},           {39, XK_Right},       {40, XK_Down},         {45, XK_Insert},
    {46, XK_Delete},       {186, XK_semicolon},  {187, XK_equal},       {188, XK_comma},
    {189, XK_minus},       {190, XK_period},     {191, XK_slash},       {192, XK_grave},
    {219, XK_bracketleft}, {220, XK_backslash},  {221, XK_bracketright}, {222, XK_apostrophe},
    {20, XK_Caps_Lock},    {160, XK_Shift_L},    {161, XK_Shift_R},     {162, XK_Control_L},
    {163, XK_Control_R},   {164, XK_Alt_L},      {165, XK_Alt_R},       {91, XK_Super_L},
    {92, XK_Super_R},      {16, XK_Shift_L},     {17, XK_Control_L},    {18, XK_Alt_L},
    {93, XK_Menu},         {19, XK_Pause},       {44, XK_Print},        {145, XK_Scroll_Lock},
};

// Keysyms only the controller meets: they map to a code of the table.
constexpr Entry kExtraReverse[] = {
    {13, XK_KP_Enter}, {165, XK_ISO_Level3_Shift}, {164, XK_Meta_L}, {165, XK_Meta_R},
};

}  // namespace

std::optional<uint32_t> KeysymForVirtualKey(uint16_t virtualKey) {
  for (const auto& run : kRuns) {
    if (virtualKey >= run[0].first && virtualKey <= run[1].first) return run[0].second + (virtualKey - run[0].first);
  }
  for (const Entry& entry : kKeys) {
    if (entry.virtualKey == virtualKey) return entry.keysym;
  }
  return std::nullopt;
}

std::optional<uint16_t> VirtualKeyForKeysym(uint32_t keysym) {
  // Upper-case letters come from keys whose base level a layout made
  // upper-case; they are still the letter's key.
  if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
  for (const auto& run : kRuns) {
    if (keysym >= run[0].second && keysym <= run[1].second) {
      return static_cast<uint16_t>(run[0].first + (keysym - run[0].second));
    }
  }
  for (const Entry& entry : kKeys) {
    if (entry.keysym == keysym) return entry.virtualKey == 16   ? 160
                                       : entry.virtualKey == 17 ? 162
                                       : entry.virtualKey == 18 ? 164
                                                                : entry.virtualKey;
  }
  for (const Entry& entry : kExtraReverse) {
    if (entry.keysym == keysym) return entry.virtualKey;
  }
  return std::nullopt;
}

bool IsModifierVirtualKey(uint16_t virtualKey) { return WireBitOfVirtualKey(virtualKey) != 0; }

uint8_t WireBitOfVirtualKey(uint16_t virtualKey) {
  switch (virtualKey) {
    case 16:
    case 160:
    case 161:
      return kWireShift;
    case 17:
    case 162:
    case 163:
      return kWireCtrl;
    case 18:
    case 164:
    case 165:
      return kWireAlt;
    case 91:
    case 92:
      return kWireSuper;
    default:
      return 0;
  }
}

std::optional<uint32_t> KeysymForCodePoint(char32_t codePoint) {
  if (codePoint < 0x20 || (codePoint >= 0x7f && codePoint < 0xa0) || codePoint > 0x10ffff) return std::nullopt;
  if (codePoint < 0x100) return static_cast<uint32_t>(codePoint);
  return 0x01000000u | static_cast<uint32_t>(codePoint);
}

}  // namespace kestov
