// The only texts the program ever prints, each on a failure that ends the run with status 1. Each has an
// English form of the same meaning, written instead where the output's code page cannot carry the first
// (a file or a pipe in a Western code page): an installer's log then still tells the outcomes apart.
#pragma once

#include <windows.h>

struct Message {
  LPCWSTR text;
  LPCWSTR english;
};

inline constexpr Message kModuleHandleFailed = {TEXT("错误: GetModuleHandle 失败\n"),
                                                TEXT("error: obtaining the module handle failed\n")};
inline constexpr Message kFrameworkFailed = {TEXT("错误: MFC 初始化失败\n"), TEXT("error: framework initialisation failed\n")};
inline constexpr Message kRegistryWriteFailed = {TEXT("错误: 写入 TOOLS.INI 失败\n"),
                                                 TEXT("error: writing TOOLS.INI failed\n")};
inline constexpr Message kRegistryReadFailed = {TEXT("错误: 读取 TOOLS.INI 失败\n"),
                                                TEXT("error: reading TOOLS.INI failed\n")};
