#pragma once
// Account changes from the audit log: a user added, a user deleted, a
// password changed, and a user given the root group (as primary group or as
// a member of root's group). Each becomes one alarm record of event code 35.
//
// Only the first record of an event is looked at. Account names and ids are
// looked up in the account files directly (accountfiles.h), never through a
// shell; a look-up that finds nothing gives no record (logged), so no record
// ever names an empty account.
#include "daemon/frame/filter.h"

class UserFilter : public Filter
{
public:
    UserFilter();

    // data: an AuditEvent, or null. Stores at most one record. Returns true
    // for every USER_CHAUTHTOK event and for add-user and delete-user events
    // that are not reported; false for a stored add-user or delete-user
    // record, for any other type and for a null or empty event.
    bool filter(void *data) override;
};
