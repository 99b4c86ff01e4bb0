// libFuzzer target for the Lodax tokenizer and parser.
//
// The first byte of the input chooses how the rest is read (bit 0 the old
// semantics, bit 1 the old string syntax, bit 2 a full parse, bits 3-4 the
// entry point, bit 5 a JSON-mode token scan); the rest is the text.  Every
// tree that parses is copied, compared with its copy, printed in both
// syntaxes and parsed back (the tree read back must equal it, or settle
// where the formats cannot carry it exactly; see round_trip.h) and, for
// records, evaluated attribute by attribute with a small recursion budget,
// so references and list selections are exercised without letting
// deliberately explosive definitions turn into time-outs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lodax/expr_tree.h"
#include "lodax/lexer_source.h"
#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/tokenizer.h"
#include "lodax/value.h"
#include "../lodax/round_trip.h"

namespace {

// Every way of evaluating an expression, in the scope of record.
void evaluate_all_ways(const lodax::ExprTree* expr, lodax::Lodax* record) {
    for (int way = 0; way < 3; ++way) {
        lodax::EvalContext context;
        context.SetScopes(record);
        context.budget = 4;
        lodax::Value value;
        lodax::ExprTree* tree = nullptr;
        switch (way) {
            case 0: expr->EvaluateInState(context, value); break;
            case 1: expr->EvaluateSignificantInState(context, value, tree); break;
            default: expr->DoFlatten(context, value, tree, nullptr);
        }
        delete tree;
    }
}

void exercise(const lodax::ExprTree* tree) {
    std::unique_ptr<lodax::ExprTree> copy(tree->Copy());
    if (!copy || !copy->StructurallyEqual(tree) || !tree->StructurallyEqual(copy.get())) {
        __builtin_trap();  // a parsed tree must copy to an equal tree
    }
    if (!lodax_test::RoundTripFault(tree, false).empty()) {
        __builtin_trap();  // the new-syntax text must read back as the tree
    }
    if (lodax_test::OldSyntaxCanWrite(tree) && !lodax_test::RoundTripFault(tree, true).empty()) {
        __builtin_trap();  // and so must the old-syntax text, where it exists
    }
    lodax::Lodax* record = nullptr;
    if (!tree->IsRecord(&record)) {
        evaluate_all_ways(tree, nullptr);
        return;
    }
    lodax::AttrPairs pairs;
    record->GetAttributePairs(pairs);
    for (const auto& pair : pairs) evaluate_all_ways(pair.second, record);
}

void scan_json_tokens(const std::string& text) {
    lodax::StringLexerSource source(&text);
    lodax::Tokenizer tokenizer;
    tokenizer.SetJsonMode(true);
    tokenizer.Initialize(&source);
    for (size_t i = 0; i <= text.size(); ++i) {
        lodax::TokenKind kind = tokenizer.ConsumeToken();
        if (kind == lodax::LEX_END_OF_INPUT || kind == lodax::LEX_TOKEN_ERROR) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    lodax::SetOldRecordSemantics(flags & 1);
    lodax::LodaxParser parser;
    parser.SetOldSyntax(flags & 2);
    const bool full = flags & 4;

    switch ((flags >> 3) & 3) {
        case 0: {  // several records, one after another
            int offset = 0;
            for (int i = 0; i < 64; ++i) {
                std::unique_ptr<lodax::Lodax> record(parser.ParseRecordText(text, offset));
                if (!record) break;
                exercise(record.get());
            }
            break;
        }
        case 1: {  // one record from a C text, into a caller's record
            lodax::Lodax record;
            if (parser.ParseRecordText(text.c_str(), record, full)) exercise(&record);
            break;
        }
        case 2: {  // an expression, then whatever follows on the same source
            lodax::StringLexerSource source(&text);
            for (lodax::ExprTree* tree = parser.ParseExpressionText(&source, full); tree;
                 tree = parser.ParseNextExpression()) {
                std::unique_ptr<lodax::ExprTree> owned(tree);
                exercise(tree);
            }
            break;
        }
        default: {  // an expression, keeping the tree of a failed full parse
            lodax::ExprTree* tree = nullptr;
            parser.ParseExpressionText(text, tree, full);
            std::unique_ptr<lodax::ExprTree> owned(tree);
            if (tree) exercise(tree);
        }
    }
    if (flags & 32) scan_json_tokens(text);
    return 0;
}
