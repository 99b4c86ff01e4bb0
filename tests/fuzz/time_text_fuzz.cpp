// Fuzz target for the absolute- and relative-time readers and the
// conversions of text to numbers: any text must give a value or ERROR, and
// every result must print, without reading outside the text or overflowing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lodax/literal.h"
#include "lodax/node_text.h"
#include "lodax/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string out;
    for (auto make : {&lodax::Literal::MakeAbsTimeFromText, &lodax::Literal::MakeRelTimeFromText}) {
        std::unique_ptr<lodax::Literal> lit(make(text));
        if (lit) lodax::AppendNodeText(out, lit.get());
    }
    lodax::Value source, result;
    source.SetText(text);
    lodax::ConvertToInteger(source, result);
    lodax::ConvertToReal(source, result);
    lodax::ConvertToText(result, source);
    return 0;
}
