// The item steppers of a submission: they number its jobs, give each its
// item index and its step within the item, put the current item's values
// into the submit engine's live variables, and for late materialization
// produce the item-data rows.  QueueArgsStepper takes its items from a
// QUEUE statement, ItemIteratorStepper from a Python iterator.
//
// A stepper refers to an engine it does not own; while it lives the
// engine's live variables point into its item values, and its destruction
// points every one of its variables back at the empty value.  Everything
// runs in the calling thread with the interpreter lock held; the
// ItemIteratorStepper calls the Python iterator in nextRow.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_ITEM_STEPPERS_H
#define PYTHON_BINDINGS_VARKEL_MODULE_ITEM_STEPPERS_H

#include <boost/python.hpp>

#include <map>
#include <string>

#include "lodax/lodax.h"
#include "varkel_utils/jobs/job_id.h"
#include "varkel_utils/submit/submit_queue.h"

class MacroStream;
class SubmitHash;

// The separator between the values of an item row.
constexpr char kItemRowSeparator = '\x1f';

// One job a step yields.
struct SteppedJob {
    JobIdPair id;
    int item_index = 0;
    int step = 0;
    bool first = false;
};

class ItemStepper {
public:
    ItemStepper(const ItemStepper&) = delete;
    ItemStepper& operator=(const ItemStepper&) = delete;
    virtual ~ItemStepper();

    // 1 with the next job, 0 when there is none, -1 on an error (the
    // iterator stepper's; raise it with its raiseError).
    int step(SteppedJob& job);
    // The live variables point at the current item's values.
    void applyRow();
    // The n values of the variables joined by n-1 separators, then the
    // end: an item whose values are all empty still makes a row.
    int formatRow(std::string& text, char separator, const char* end);
    // The current item's row, then the next item taken: 1 with a row, 0
    // when there is none, negative on an error.  A value that would shift
    // the daemon's rows (a line break, the separator, a trailing
    // backslash) sets ValueError "Invalid character in itemdata value"
    // and answers -1.
    int sendRow(std::string& text);
    bool done() const { return done_; }
    // True when the last step that began an item took one.
    bool TookItem() const { return took_item_; }
    int StepSize() const { return step_size_; }
    QueueStatement& statement() { return queue_; }
    // False when a value of the current item would not reach whoever makes
    // the jobs from the item rows as it is: the reader of the rows trims
    // blanks at a value's ends.  (A value that would shift the rows is
    // refused by sendRow, not judged here.)
    bool RowsCarryValues() const;

protected:
    explicit ItemStepper(SubmitHash& engine) : engine_(engine) {}
    // 1 an item taken, 0 none left, -1 an error.
    virtual int TakeItem() = 0;
    // Resets the statement and sets the first job id.
    void reset(const JobIdPair& first);
    void AssignSplit(char* item);

    SubmitHash& engine_;
    JobIdPair first_{0, 0};
    QueueStatement queue_;
    std::map<std::string, std::string, lodax::NoCaseLess> values_;
    int next_proc_ = 0;
    int step_size_ = 1;
    bool done_ = false;
    // Without items the first step makes a single empty item, unless the
    // items come from an iterator that gave none.
    bool no_items_ends_ = false;
    bool took_item_ = false;
};

class QueueArgsStepper : public ItemStepper {
public:
    explicit QueueArgsStepper(SubmitHash& engine) : ItemStepper(engine) {}

    // 0, or -1 when the arguments do not parse (the engine's reason is
    // dropped: callers raise their own message).
    int beginWithArgs(const JobIdPair& first, const char* arguments);
    void beginWithCount(const JobIdPair& first, int count);
    // The statement's items, inline from the stream first; 0 or negative
    // with the engine's error text.  Standard input is never read.
    int loadItems(MacroStream& stream, std::string& error);
    // RuntimeError with the text loadItems gave, naming in a note the file
    // the items were to come from.
    [[noreturn]] void RaiseLoadFailure(const std::string& error);
    bool nextRow() { return TakeItem() == 1; }
    // Whether every value of every item reaches whoever makes the jobs
    // from the item rows as it is here (see RowsCarryValues).
    bool RowsCarryItems() const;

protected:
    int TakeItem() override;
};

class ItemIteratorStepper : public ItemStepper {
public:
    // `from` gives items only when it is itself an iterator; count applies
    // when it is greater than 0.
    ItemIteratorStepper(SubmitHash& engine, const JobIdPair& first, int count, boost::python::object from);
    ~ItemIteratorStepper() override;

    bool HasIterator() const { return iterator_ != nullptr; }
    int nextRow() { return TakeItem(); }
    // Raises the pending Python error, else RuntimeError with the error
    // text ("invalid iterator" when there is none).
    [[noreturn]] void raiseError() const;
    // Whether the item rows carry every value of the items of `from` (a
    // sequence, read again later) as it is; items that cannot be read are
    // left for the stepper that takes them to report.
    static bool RowsCarryItems(SubmitHash& engine, int count, boost::python::object from);

protected:
    int TakeItem() override;

private:
    PyObject* iterator_ = nullptr;
    std::string error_;
};

#endif
