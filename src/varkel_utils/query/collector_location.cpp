// Fills the daemon handle's collector-query slot: a handle that must ask
// the pool's collectors where its daemon is runs a VarkelQuery through the
// collector list of its pool (the configured collectors when it has none).
#include "varkel_utils/query/collector_location.h"

#include <memory>
#include <vector>

#include "varkel_daemon_client/daemon.h"
#include "varkel_utils/query/daemon_list.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/query/varkel_query.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

bool keep_copy(void* data, compat_lodax::Lodax* record) {
    static_cast<std::vector<compat_lodax::Lodax>*>(data)->push_back(*record);
    return true;
}

int locate_through_collectors(const DaemonLocationQuery& request, std::vector<compat_lodax::Lodax>& records,
                              ErrorStack& errors) {
    VarkelQuery query(request.record_kind);
    if (!request.constraint.empty()) query.andConstraint(request.constraint.c_str());
    if (request.target_type) query.setGenericQueryType(request.target_type);
    if (request.location_name) query.setLocationLookup(request.location_name, true);
    if (request.address) {
        const int rc = query.fetchAds(keep_copy, &records, request.address, &errors);
        // The handle layer has no result texts of its own: a failure other
        // than the connection's (whose reasons are on the stack) says which.
        if (rc != QUERY_OK && rc != QUERY_COMMUNICATION_ERROR) errors.pushEntry("TARNEL", rc, query_result_text(rc));
        return rc;
    }
    std::unique_ptr<CollectorList> collectors(CollectorList::create(request.pool));
    return collectors->query(query, keep_copy, &records, &errors);
}

}  // namespace

void install_collector_location_query() { set_daemon_collector_query_hook(locate_through_collectors); }
