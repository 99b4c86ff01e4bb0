// The Python class Submit (submit_object.cpp): a submit engine holding one
// description, with its QUEUE arguments and inline item text.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_SUBMIT_OBJECT_H
#define PYTHON_BINDINGS_VARKEL_MODULE_SUBMIT_OBJECT_H

#include <boost/python.hpp>

#include <functional>
#include <string>

#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/submit/submit_utils.h"

class Submit : public SubmitHash {
public:
    Submit();
    explicit Submit(boost::python::dict values);
    // Raises RuntimeError with the engine's text when the text does not parse.
    explicit Submit(const std::string& text);

    std::string getitem(const std::string& key);
    void setitem(const std::string& key, const std::string& value);
    void delitem(const std::string& key);
    // None (or the given default) for an absent key.
    boost::python::object get(const std::string& key, boost::python::object default_value);
    std::string setdefault(const std::string& key, const std::string& default_value);
    // "" for an absent or empty key; RuntimeError with the engine's errors
    // while its abort code is set.
    std::string expand(const std::string& key);
    void update(boost::python::object source);
    // The description's own entries: keys (0), raw values (1) or pairs (2).
    boost::python::list walk(int what);
    int length();
    // Sets every entry of the description (raw values, no defaults) into
    // another engine, in the set's order.
    void CopyEntriesTo(SubmitHash& engine);
    std::string text();
    std::string getQArgs() const { return qargs_; }
    void setQArgs(const std::string& text);

    const std::string& InlineItems() const { return items_text_; }
    // Runs the reader over the inline item text from its start; the
    // source's line counter is put back afterwards.
    int ReadInlineItems(const std::function<int(MacroStream&)>& reader);
    MacroSource& ItemSource() { return source_; }
    bool appendPermitted = false;

private:
    const char* lookup(const std::string& key);
    void SetItems(std::string text);
    // The source record of a description without inline items.
    static MacroSource& EmptySource();

    std::string qargs_;
    std::string items_text_;
    MacroSource source_{};
    // The inline item stream over items_text_ (with source_), or over
    // nothing with a shared empty source record.
    MacroStreamMemoryFile items_{"", 0, EmptySource()};
};

void RegisterSubmit();
// The methods that queue jobs (submit_queueing.cpp) and the simulated-job
// and item iterators (submit_iterators.cpp), and their classes.
void DefineSubmitQueueing(boost::python::class_<Submit, boost::noncopyable>& cls);
void DefineSubmitIterators(boost::python::class_<Submit, boost::noncopyable>& cls);
// For the test build of the module only: the flags the queueing calls send job records with
// (kSetAttributeNoAck until changed; 0 sends each attribute acknowledged).
void SetQueueRecordSendFlags(int flags);

#endif
