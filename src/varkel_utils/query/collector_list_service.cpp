// The framework's collector list over CollectorList (see the header).
#include "varkel_utils/query/internal/collector_list_service.h"

#include <memory>

#include "varkel_daemon_client/dc_collector.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_utils/query/daemon_list.h"

namespace {

// Lets the daemon framework send its updates through a CollectorList without knowing that type.
// Installing puts a factory into the framework's service table, and every handle the factory makes
// owns a list of its own. A handle that replaces another can take over its sequence table, so the
// update numbers carry on instead of starting again.
class FrameworkCollectorList : public CollectorListHandle {
public:
    FrameworkCollectorList() : list_(CollectorList::create()) {}
    int updateAll(int command, compat_lodax::Lodax* record, compat_lodax::Lodax* private_record,
                  bool non_blocking) override {
        return list_->updateAll(command, record, private_record, non_blocking);
    }
    void adoptSequenceState(CollectorListHandle& old) override {
        // A handle of another kind has no table to share, so this list keeps its own.
        auto* previous = dynamic_cast<FrameworkCollectorList*>(&old);
        if (!previous) return;
        list_->shareSequenceTable(previous->list_->sequenceTable());
    }

private:
    std::unique_ptr<CollectorList> list_;
};

}  // namespace

void install_collector_list_service() {
    FrameworkServices services = framework_services();
    services.make_collector_list = [] { return std::unique_ptr<CollectorListHandle>(new FrameworkCollectorList); };
    set_framework_services(services);
}
