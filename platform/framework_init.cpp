// Alone in its file so that a test build can put a failing AfxWinInit in its place at link time.
#include "platform/framework.h"

BOOL AfxWinInit(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int showCommand) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr || instance == nullptr) return FALSE;
  app->m_hInstance = instance;
  app->m_lpCmdLine = commandLine;
  app->m_nCmdShow = showCommand;
  return TRUE;
}
