// The checked release and destruction of ClassyCountedPtr.
#include "varkel_utils/strings/classy_counted_ptr.h"

#include "varkel_utils/log/fatal_error.h"

// Destroys a counted object when its last reference goes, and treats a count that is out of step
// as fatal.
ClassyCountedPtr::~ClassyCountedPtr() {
    VARKEL_ASSERT_AS(m_ref_count.load(std::memory_order_acquire) == 0, "m_ref_count == 0");
}

void ClassyCountedPtr::decRefCount() {
    int32_t before = m_ref_count.load(std::memory_order_relaxed);
    // A failed exchange reloads before, so the check runs again on the fresh count.
    do {
        if (before <= 0) {
            record_fatal_check_site(__FILE__, __LINE__);
            report_fatal_error("Assertion ERROR on (%s)", "m_ref_count > 0");
        }
    } while (
        !m_ref_count.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    // Only the call that took the count from 1 to 0 deletes.
    if (before == 1) delete this;
}
