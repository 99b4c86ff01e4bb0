// What the varkel module's callables without an author's text do: the
// first line of their documentation (python-bindings/common/docstrings.h).
// Members every class shares (__iter__, keys, ...) are summarised there.
#include "python-bindings/varkel_module/internal/docstring_summaries.h"

namespace {

const DocSummary kVarkelSummaries[] = {
    {"_Param.__init__", "Make a view of the process's configuration."},
    {"_Param.__getitem__", "Return the configuration value of the key, typed by its default; KeyError when unset."},
    {"_Param.__setitem__", "Set the key in this process's configuration (the value is a text)."},
    {"_Param.__contains__", "Return True when the key is set in the configuration."},
    {"_Param.keys", "Return the keys set in the configuration."},
    {"_Param.items", "Return the (key, value) pairs of the configuration."},
    {"_Param.update", "Set every key of the given mapping in this process's configuration."},
    {"RemoteParam.__getitem__", "Return the daemon's configuration value of the key; KeyError when unset."},
    {"RemoteParam.__setitem__", "Set the key in the daemon's runtime configuration."},
    {"RemoteParam.__delitem__", "Unset the key in the daemon's runtime configuration."},
    {"RemoteParam.__contains__", "Return True when the daemon has the key set."},
    {"RemoteParam.keys", "Return the keys the daemon has set."},
    {"RemoteParam.items", "Return the (key, value) pairs of the daemon's configuration."},
    {"RemoteParam.update", "Set every key of the given mapping in the daemon's runtime configuration."},
    {"RemoteParam.refresh", "Forget the cached names and values, so the next use asks the daemon again."},
    {"Transaction.__enter__", "Open the transaction (and the job-queue connection it owns)."},
    {"Transaction.__exit__", "Commit the transaction, or abort it when the block raised."},
    {"Submit.__init__", "Make a submit description from a dict or a text of submit commands."},
    {"Submit.__getitem__", "Return the submit command's value; KeyError when it is not set."},
    {"Submit.__setitem__", "Set the submit command to the text."},
    {"Submit.__delitem__", "Remove the submit command."},
    {"Submit.keys", "Return the submit commands set in the description."},
    {"Submit.values", "Return the values of the submit commands."},
    {"Submit.items", "Return the (command, value) pairs of the description."},
    {"Submit.__iter__", "Return an iterator over the submit commands."},
    {"Submit.__len__", "Return the number of submit commands."},
    {"Submit.__str__", "Return the description as submit-file text, with its queue statement."},
    {"Submit.__repr__", "Return the description as submit-file text, with its queue statement."},
    {"SubmitResult.__str__", "Return the cluster, the first job and the number of jobs as text."},
    {"SubmitJobsIterator.__iter__", "Return the iterator itself."},
    {"QueueItemsIterator.__iter__", "Return the iterator itself."},
    {"TovrinNegotiate.__enter__", "Return the negotiation session."},
    {"TovrinNegotiate.__exit__", "End the negotiation session."},
    {"HistoryIterator.__next__", "Return the next job record of the history; StopIteration at its end."},
    {"HistoryIterator.__iter__", "Return the iterator itself."},
    {"QueryIterator.__iter__", "Return the iterator itself."},
    {"SecMan.__init__", "Make a security manager over the process's session cache."},
    {"JobEvent.type", "The event's type, a JobEventType."},
    {"JobEvent.cluster", "The cluster number of the event's job."},
    {"JobEvent.proc", "The process number of the event's job."},
    {"JobEvent.timestamp", "When the event happened, in seconds since the epoch."},
    {"JobEvent.get", "Return the evaluated value of the event's attribute, or the default when it has none."},
    {"JobEvent.keys", "Return the names of the event's attributes."},
    {"JobEvent.items", "Return the (name, evaluated value) pairs of the event's attributes."},
    {"JobEvent.values", "Return the evaluated values of the event's attributes."},
    {"JobEvent.iterkeys", "Return an iterator over the names of the event's attributes."},
    {"JobEvent.iteritems", "Return an iterator over the (name, value) pairs of the event's attributes."},
    {"JobEvent.itervalues", "Return an iterator over the values of the event's attributes."},
    {"JobEvent.__iter__", "Return an iterator over the names of the event's attributes."},
    {"JobEvent.has_key", "Return True when the event has the attribute (names match in any case)."},
    {"JobEvent.__contains__", "Return True when the event has the attribute (names match in any case)."},
    {"JobEvent.__len__", "Return the number of the event's attributes."},
    {"JobEvent.__getitem__", "Return the evaluated value of the event's attribute; KeyError when it has none."},
    {"EventIterator.__iter__", "Return the iterator itself."},
    {"EventIterator.use_inotify", "Whether file-change notification is used: always False on this platform."},
    {"FileLock.__enter__", "Take the lock."},
    {"FileLock.__exit__", "Release the lock."},
    {"Claim.__init__", "Make a handle of a claim on the execute machine that the record locates."},
    {"Malvek.__init__", "Make a handle of the execute machine that the record locates."},
    {"Claim.__repr__", "Return a text that shows the claim and where it is."},
    {"Claim.__str__", "Return a text that shows the claim and where it is."},
    {"BulkQueryIterator.__iter__", "Return the iterator itself."},
};

}  // namespace

// Hands the module and the table to the shared FinishDocstrings. The classes have to be registered
// on the module before this call, because the rows name members that exist only from then on:
// FileLock.__enter__, for example, is there once RegisterEventReadingAndLocks has run. The table
// itself stays private to this file, so this function is the way other code gets it applied.
void FinishVarkelDocstrings(const boost::python::object& module) {
    // The table is passed on as a pointer, which carries no length, so the number of rows goes
    // beside it. The bytes of the whole array divided by the bytes of one row give that number at
    // compile time: with rows of 16 bytes, an array of 160 bytes gives 10. Added or removed rows
    // are therefore counted without a further change. The division holds only where
    // kVarkelSummaries is visible as an array; applied to a pointer it would give a wrong number.
    FinishDocstrings(module, kVarkelSummaries, sizeof kVarkelSummaries / sizeof kVarkelSummaries[0]);
}
