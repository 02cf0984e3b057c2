// The Windows headers for the Windows services and their tests.
//
// The platform seam names its constants as Windows does (DISP_CHANGE_BADMODE,
// REG_BINARY, DM_PELSWIDTH, ...), and <windows.h> defines the same names as
// macros, which would rewrite every later use of the seam's constants. So the
// Windows headers come in through this file only, and those macros are removed
// right after them: code here uses the seam's constants (same values) instead.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#undef CDS_UPDATEREGISTRY
#undef DISPLAY_DEVICE_ATTACHED_TO_DESKTOP
#undef DISPLAY_DEVICE_MIRRORING_DRIVER
#undef DISPLAY_DEVICE_PRIMARY_DEVICE
#undef DISP_CHANGE_BADDUALVIEW
#undef DISP_CHANGE_BADFLAGS
#undef DISP_CHANGE_BADMODE
#undef DISP_CHANGE_BADPARAM
#undef DISP_CHANGE_FAILED
#undef DISP_CHANGE_NOTUPDATED
#undef DISP_CHANGE_RESTART
#undef DISP_CHANGE_SUCCESSFUL
#undef DM_BITSPERPEL
#undef DM_DISPLAYFREQUENCY
#undef DM_PELSHEIGHT
#undef DM_PELSWIDTH
#undef ENUM_CURRENT_SETTINGS
#undef REG_BINARY
#undef REG_DWORD
#undef REG_EXPAND_SZ
#undef REG_SZ

#include "platform/platform.hpp"

// The seam's values are the system's.
static_assert(ml::platform::REG_SZ == 1 && ml::platform::REG_BINARY == 3 && ml::platform::REG_DWORD == 4);
static_assert(ml::platform::ENUM_CURRENT_SETTINGS == 0xFFFFFFFFu);
