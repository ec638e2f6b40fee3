/*
 * Waits for nothing: mutex_ stays null and state_ keeps its initial Taken.
 */
#include "platform/run_turn.h"

RunTurn::RunTurn(LPCWSTR, DWORD) {}

RunTurn::~RunTurn() = default;
