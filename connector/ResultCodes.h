// The stand-in connector's result codes (docs/standin-connector.md lists them).
#pragma once

#include <cstdint>

namespace standin {

// Unscoped over int32_t, so a code goes into SettingsResult::code without a cast. Ok is zero, the
// value that field starts with, so a result that met no failure reads as success.
enum ResultCode : int32_t {
    Ok = 0,
    SettingsMissing = 1,
    SettingsMalformed = 2,
    HostMissing = 3,
    PortOutOfRange = 4,
    TimeoutInvalid = 5,
    NotInitialised = 6,
    NoDeviceForPort = 10,
    DeviceOpenFailed = 11,
    LineSettingsUnsupported = 12,
    ConnectionRefused = 20,
    ConnectFailed = 21,
    TimedOut = 22,
    ConnectionClosed = 23,
    MalformedFrame = 24,
    FrameTooLarge = 25,
    UnsupportedOperation = 26,
    SendFailed = 27,
    ResponseIncomplete = 28,
};

} // namespace standin
