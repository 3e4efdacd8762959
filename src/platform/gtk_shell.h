// The agent's application shell on GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator.
#pragma once

#include "lib.h"

namespace corvane::platform {

// The one application shell of the process.
AppPlatform& gtk_app();

}  // namespace corvane::platform
