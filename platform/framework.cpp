/*
 * Registers the latest constructed CWinApp without owning it.
 */
#include "platform/framework.h"

namespace {
CWinApp* theApplication = nullptr;
}

CWinApp::CWinApp(LPCWSTR appName) : m_pszAppName(appName) { theApplication = this; }

CWinApp::~CWinApp() {
  // A newer object stays registered.
  if (theApplication == this) theApplication = nullptr;
}

CWinApp* AfxGetApp() { return theApplication; }
