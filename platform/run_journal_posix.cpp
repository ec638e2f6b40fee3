/*
 * Leaves ready_ at its initial true and lets every write go ahead.
 */
#include "platform/run_journal.h"

RunJournal::RunJournal(LPCWSTR registryPath) : registryPath_(registryPath) {}

RunJournal::~RunJournal() = default;

bool RunJournal::BeforeWrite(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) { return true; }
