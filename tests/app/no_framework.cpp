// Test build seam: the framework's initialisation reports failure.
#include "platform/framework.h"

BOOL AfxWinInit(HINSTANCE, HINSTANCE, LPWSTR, int) { return FALSE; }
