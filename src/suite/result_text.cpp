/*
 * Builds a test's result text in the fixed-size buffer of its TestContext, passing the buffer's
 * size to each bounded write.
 */
#include "src/suite/result_text.h"

#include <cstdarg>

#include "src/console/text_output.h"

void SetResultText(TestContext* context, const char* text) {
    CopyBounded(context->resultText, sizeof context->resultText, text);
}

void AppendResultText(TestContext* context, const char* piece) {
    AppendBounded(context->resultText, sizeof context->resultText, piece);
}

void AppendResultFormat(TestContext* context, const char* format, ...) {
    char scratch[128];
    va_list args;
    va_start(args, format);
    int n = FormatBoundedV(scratch, sizeof scratch, format, args);
    va_end(args);
    // A negative count leaves the text as it was.
    if (n >= 0) AppendResultText(context, scratch);
}

void CommError(TestContext* context, int32_t code) {
    context->status = Failed;
    // Replaces earlier text, so code 7 gives "Comm Error: (7)".
    SetResultText(context, "Comm Error: ");
    AppendResultFormat(context, "(%i)", code);
}
