/*
 * Gives names to Windows virtual key codes; the system fixes the values, so they cannot be
 * renumbered.
 */
#pragma once

// The virtual key codes the lists answer.
namespace tarvo::gui::vk {
inline constexpr unsigned kReturn = 13;
inline constexpr unsigned kEscape = 27;
inline constexpr unsigned kSpace = 32;
inline constexpr unsigned kPrior = 33;
inline constexpr unsigned kNext = 34;
inline constexpr unsigned kEnd = 35;
inline constexpr unsigned kHome = 36;
inline constexpr unsigned kUp = 38;
inline constexpr unsigned kDown = 40;
inline constexpr unsigned kApps = 93;
inline constexpr unsigned kAdd = 107;
inline constexpr unsigned kSubtract = 109;
inline constexpr unsigned kF2 = 113;
// These two are the main keyboard's plus and minus keys; kAdd and kSubtract belong to the numeric
// keypad.
inline constexpr unsigned kOemPlus = 187;
inline constexpr unsigned kOemMinus = 189;
}  // namespace tarvo::gui::vk
