// The defaults of the settings that the binary's flags and the library's Options share, each
// written here once: the binary's settings, the HTTP layer's listener options, Options and the
// text --help prints (which the manual is checked against) all take them from here. Standard
// library only, as tarnwick.h, which includes it, so that it is the one place for both sides
// and no second copy has to be held equal by a test.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::defaults {

// The largest request body accepted; a larger one is answered 413.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
// The most the store may hold in all.
inline constexpr std::size_t kMaxStateBytes = std::size_t{1} << 30;
// How many requests the journal keeps.
inline constexpr std::size_t kJournalSize = 1000;

// The binary's listen addresses.
inline constexpr std::string_view kHttpsAddr = ":443";
inline constexpr std::string_view kHttpAddr = ":8080";
// The library's: a free loopback port each, since a test process must not take a fixed one.
inline constexpr std::string_view kLibraryAddr = "127.0.0.1:0";

}  // namespace tarnwick::defaults
