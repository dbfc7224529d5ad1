// Writing a test's one-line result into the TestContext.
#pragma once

#include <cstdint>

#include "src/module/test_module.h"

// Replaces the result text with at most 200 characters of text.
void SetResultText(TestContext* context, const char* text);
// Appends at most 200 characters; the whole text stays within 499 characters.
void AppendResultText(TestContext* context, const char* piece);
// Appends a number formatted with a 128-byte scratch buffer.
void AppendResultFormat(TestContext* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A failed test: status Failed, the result text replaced by text (as SetResultText).
void Fail(TestContext* context, const char* text);
// The same, then one formatted piece appended (as AppendResultFormat).
void FailFormat(TestContext* context, const char* text, const char* format, ...) __attribute__((format(printf, 3, 4)));
// A failed device access: status Failed, "Comm Error: " followed by "(%i)" with the code.
void CommError(TestContext* context, int32_t code);
// CommError, then the 1 that a test returns when a failed device access ends it.
int32_t CommFailure(TestContext* context, int32_t code);
