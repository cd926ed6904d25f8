// The department service of the "oss" edition: an organisation's department tree, each
// department carrying its ancestor chain so that a subtree is one query. Any member of the
// caller's organisation may use it.
#pragma once

#include <memory>

#include "adapter/account/department.hpp"
#include "adapter/department_repo.hpp"
#include "platform/sql/db.hpp"

namespace malvoss::adapter {

std::shared_ptr<const account::DepartmentRepository> new_department(platform::sql::Db db);

// The view of a stored department.
account::Department department_view(const types::Department& d);

}  // namespace malvoss::adapter
