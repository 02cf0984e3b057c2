// The Windows implementations of the platform services, one header each: each
// one translates a platform call into the Win32 call of the same meaning and its
// answer back. This header gathers them for the machine that owns them all.
#pragma once

#include "platform/win32/win_autostart.hpp"
#include "platform/win32/win_channel.hpp"
#include "platform/win32/win_color.hpp"
#include "platform/win32/win_devices.hpp"
#include "platform/win32/win_display.hpp"
#include "platform/win32/win_file_dialog.hpp"
#include "platform/win32/win_files.hpp"
#include "platform/win32/win_icons.hpp"
#include "platform/win32/win_processes.hpp"
#include "platform/win32/win_registry.hpp"
#include "platform/win32/win_shell.hpp"
