// Writes bytes whole to a descriptor, through short writes and interruptions.
#pragma once

#include <string_view>

// False (errno says why) when a write fails before every byte went.
bool WriteAll(int fd, std::string_view bytes);
