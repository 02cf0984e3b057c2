// The Windows headers for the Windows services and their tests: every file of
// this folder takes <windows.h> through here, so the same options hold everywhere.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/display_settings.hpp"
#include "platform/registry.hpp"

// The seam's values are the system's.
static_assert(ml::platform::kRegSz == REG_SZ && ml::platform::kRegExpandSz == REG_EXPAND_SZ);
static_assert(ml::platform::kRegBinary == REG_BINARY && ml::platform::kRegDword == REG_DWORD);
static_assert(ml::platform::kEnumCurrentSettings == ENUM_CURRENT_SETTINGS);
static_assert(ml::platform::kCdsUpdateRegistry == CDS_UPDATEREGISTRY);
static_assert(ml::platform::kDmPelsWidth == DM_PELSWIDTH && ml::platform::kDmPelsHeight == DM_PELSHEIGHT &&
              ml::platform::kDmDisplayFrequency == DM_DISPLAYFREQUENCY && ml::platform::kDmBitsPerPel == DM_BITSPERPEL);
static_assert(ml::platform::kDispChangeSuccessful == DISP_CHANGE_SUCCESSFUL &&
              ml::platform::kDispChangeBadMode == DISP_CHANGE_BADMODE &&
              ml::platform::kDispChangeBadDualView == DISP_CHANGE_BADDUALVIEW);
static_assert(ml::platform::kDisplayDeviceAttachedToDesktop == DISPLAY_DEVICE_ATTACHED_TO_DESKTOP &&
              ml::platform::kDisplayDevicePrimaryDevice == DISPLAY_DEVICE_PRIMARY_DEVICE &&
              ml::platform::kDisplayDeviceMirroringDriver == DISPLAY_DEVICE_MIRRORING_DRIVER);
static_assert(ml::platform::kKeyRead == KEY_READ && ml::platform::kKeyWrite == KEY_WRITE);
