// The one type WebView2.h takes from the Windows SDK's EventToken.h, which
// mingw-w64 does not ship: the token an event registration returns.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EventRegistrationToken {
    __int64 value;
} EventRegistrationToken;

#ifdef __cplusplus
}
#endif
