/*
 * Builds a test's result line in context->resultText through the bounded copy and append helpers.
 * The failure functions build on each other: CommFailure calls CommError, which calls FailFormat,
 * which calls Fail.
 */
#include "src/module/result_text.h"

#include <cstdarg>

#include "src/console/text_output.h"

void SetResultText(TestContext* context, const char* text) { CopyBounded(context->resultText, text); }

void AppendResultText(TestContext* context, const char* piece) { AppendBounded(context->resultText, piece); }

namespace {

void AppendResultFormatV(TestContext* context, const char* format, va_list args) {
    char scratch[128];
    // A negative result from the formatter appends nothing and leaves the text as it was.
    if (FormatBoundedV(scratch, sizeof scratch, format, args) >= 0) AppendResultText(context, scratch);
}

}  // namespace

void AppendResultFormat(TestContext* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    AppendResultFormatV(context, format, args);
    va_end(args);
}

void Fail(TestContext* context, const char* text) {
    context->status = Failed;
    SetResultText(context, text);
}

void FailFormat(TestContext* context, const char* text, const char* format, ...) {
    // Has to come first, since it replaces the whole text.
    Fail(context, text);
    va_list args;
    va_start(args, format);
    AppendResultFormatV(context, format, args);
    va_end(args);
}

// Code -5 gives "Comm Error: (-5)".
void CommError(TestContext* context, int32_t code) { FailFormat(context, "Comm Error: ", "(%i)", code); }

int32_t CommFailure(TestContext* context, int32_t code) {
    CommError(context, code);
    return 1;
}
