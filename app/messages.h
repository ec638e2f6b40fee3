// The only texts the program ever prints, each on a failure that ends the run with status 1.
#pragma once

#include <windows.h>

inline constexpr WCHAR kModuleHandleFailed[] = TEXT("错误: GetModuleHandle 失败\n");
inline constexpr WCHAR kFrameworkFailed[] = TEXT("错误: MFC 初始化失败\n");
inline constexpr WCHAR kRegistryWriteFailed[] = TEXT("错误: 写入 TOOLS.INI 失败\n");
inline constexpr WCHAR kRegistryReadFailed[] = TEXT("错误: 读取 TOOLS.INI 失败\n");
