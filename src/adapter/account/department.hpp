// Departments of an organisation: the views and inputs of the department API and the
// repository every account edition implements. Each operation acts inside the organisation of
// the caller found in the request Context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json_record.hpp"
#include "types/automation.hpp"

namespace malvoss::adapter::account {

namespace json = platform::json;
using platform::Context;
using platform::Result;
using platform::Status;
using platform::TimePoint;

// One department as the API shows it. Everything but parent_ids is written even at its default, so
// a top-level department shows parent_id 0 and has no parent_ids key.
struct Department {
  std::uint64_t id = 0;
  std::string name{};
  std::uint64_t parent_id = 0;
  // For a department under 7, which itself lies under 3, parent_id is 7 and this list is 3, 7. It
  // repeats the parent as its last entry, so a move has to change both members, and the lists of
  // all departments further below too.
  std::vector<std::uint64_t> parent_ids{};  // ancestors from the top level down to the parent
  std::uint64_t sort = 0;
  std::uint64_t org_id = 0;
  // An unset time is not omitted; it is written as 0001-01-01T00:00:00Z.
  TimePoint created_at = platform::kZeroTime;
  TimePoint updated_at = platform::kZeroTime;

  static constexpr auto json_record() {
    using T = Department;
    return json::record("Department", json::field("id", &T::id), json::field("name", &T::name),
                        json::field("parent_id", &T::parent_id),
                        json::field("parent_ids", &T::parent_ids, json::omitempty), json::field("sort", &T::sort),
                        json::field("org_id", &T::org_id), json::field("created_at", &T::created_at),
                        json::field("updated_at", &T::updated_at));
  }
};

struct DepartmentList {
  // Nothing in the struct ties this to the size of items, so whoever fills a page has to set both.
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::vector<Department> items{};

  static constexpr auto json_record() {
    using T = DepartmentList;
    return json::record("DepartmentList", json::field("total", &T::total), json::field("offset", &T::offset),
                        json::field("limit", &T::limit), json::field("items", &T::items));
  }
};

struct CreateDepartmentInput {
  std::string name{};
  std::uint64_t parent_id = 0;  // 0: top level
  // Since 0 stands for the default of 1000, a new department cannot be given the position 0
  // through this input.
  std::uint64_t sort = 0;       // 0: 1000
  std::uint64_t org_id = 0;

  static constexpr auto json_record() {
    using T = CreateDepartmentInput;
    return json::record("CreateDepartmentInput", json::field("name", &T::name),
                        json::field("parent_id", &T::parent_id, json::omitempty),
                        json::field("sort", &T::sort, json::omitempty), json::field("org_id", &T::org_id));
  }
};

// Absent fields stay as they are.
struct UpdateDepartmentInput {
  std::optional<std::string> name{};
  // Optional because 0 is a value of its own, the top level: a body with parent_id 0 differs from
  // one without the key, which leaves the parent alone.
  std::optional<std::uint64_t> parent_id{};
  std::optional<std::uint64_t> sort{};
  std::optional<std::uint64_t> org_id{};

  static constexpr auto json_record() {
    using T = UpdateDepartmentInput;
    return json::record("UpdateDepartmentInput", json::field("name", &T::name, json::omitempty),
                        json::field("parent_id", &T::parent_id, json::omitempty),
                        json::field("sort", &T::sort, json::omitempty),
                        json::field("org_id", &T::org_id, json::omitempty));
  }
};

// The paging keys (offset, limit, list_all) sit at the top level.
struct ListDepartmentInput : types::Pagination {
  std::optional<std::string> keyword{};  // part of the name
  std::optional<std::string> name{};     // the whole name
  // A present 0 asks for the top level, while an absent key does not filter by parent.
  std::optional<std::uint64_t> parent_id{};
  std::optional<std::uint64_t> org_id{};

  static constexpr auto json_record() {
    using T = ListDepartmentInput;
    // The last three entries name members inherited from Pagination. The type of such a member
    // pointer names the base class, so the casts turn it into a pointer to a member of T, like
    // those of the other entries.
    return json::record("ListDepartmentInput", json::field("keyword", &T::keyword, json::omitempty),
                        json::field("name", &T::name, json::omitempty),
                        json::field("parent_id", &T::parent_id, json::omitempty),
                        json::field("org_id", &T::org_id, json::omitempty),
                        json::field("offset", static_cast<std::int64_t T::*>(&T::offset), json::omitempty),
                        json::field("limit", static_cast<std::int64_t T::*>(&T::limit), json::omitempty),
                        json::field("list_all", static_cast<bool T::*>(&T::list_all), json::omitempty));
  }
};

// Names a department by id, else by name within an organisation (org_id 0: any).
struct DepartmentRef {
  // When set, it decides alone and the name is not consulted. With id 0 the name is used, and an
  // org_id of 0 then leaves open which organisation's department of that name is meant.
  std::uint64_t id = 0;
  std::uint64_t org_id = 0;
  std::string name{};
};

// The const operations take the Context first because it carries the caller, whose organisation
// bounds what they can reach.
class DepartmentRepository {
 public:
  virtual ~DepartmentRepository() = default;
  virtual Result<Department> create_department(const Context& ctx, const CreateDepartmentInput& in) const = 0;
  // Answers only success or an error; the removed department is not handed back.
  virtual Status delete_department(const Context& ctx, std::uint64_t id) const = 0;
  virtual Result<Department> get_department(const Context& ctx, std::uint64_t id) const = 0;
  virtual Result<DepartmentList> list_department(const Context& ctx, const ListDepartmentInput& in) const = 0;
  // The id comes as its own argument because UpdateDepartmentInput has no member for it. The
  // answer is a whole Department, not just the changed fields.
  virtual Result<Department> update_department(const Context& ctx, std::uint64_t id,
                                               const UpdateDepartmentInput& in) const = 0;
};

}  // namespace malvoss::adapter::account
