// Screen names and passwords: what the service accepts and how names compare.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bwl {

inline constexpr std::size_t kScreenNameMin = 3;
inline constexpr std::size_t kScreenNameMax = 16;
inline constexpr std::size_t kPasswordMax = 60;  // the client roasts and sends at most 60 bytes

// The built-in account that is always online and answers messages.
inline constexpr std::string_view kBotName = "WittyCompass";

// 3 to 16 characters (spaces count): ASCII letters, digits and single spaces
// between them, starting with a letter.
bool IsValidScreenName(std::string_view name);

// The form in which names compare: spaces removed, letters in lower case.
// "Sunny Harbor", "sunnyharbor" and "SUNNY HARBOR" are one name.
std::string NormalName(std::string_view name);

// 1 to 60 bytes.
bool IsValidPassword(std::string_view password);

}  // namespace bwl
