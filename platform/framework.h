// The application framework the program is built on: one application object and its start-up call.
// It is our own small layer, on every platform; the names are the framework's.
#pragma once

#include <windows.h>

// The process's application object. Exactly one exists, created during static initialisation.
class CWinApp {
 public:
  explicit CWinApp(LPCWSTR appName = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  LPCWSTR m_pszAppName;
  HINSTANCE m_hInstance = nullptr;
  LPWSTR m_lpCmdLine = nullptr;
  int m_nCmdShow = 0;
};

// The application object, or null when none exists.
CWinApp* AfxGetApp();

// Makes the framework ready for the application object: records the instance, the command line and the
// show-command in it. Returns FALSE when there is no application object or no instance handle.
BOOL AfxWinInit(HINSTANCE instance, HINSTANCE previousInstance, LPWSTR commandLine, int showCommand);
