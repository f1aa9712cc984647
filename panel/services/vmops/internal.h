// What the operation files of vmops share and nobody else calls.
#pragma once

#include <string>
#include <string_view>

#include "panel/services/vmops/vmops.h"

namespace vmops {

// "database error: <cause>", recognisable as ErrDatabase; the cause's text
// only.
base::Error dbError(const base::Error& cause);
// "database error: <context>: <cause>".
base::Error wrapDB(std::string_view context, const base::Error& cause);

// The task engine SetTaskQueue chose.
base::Result<int64_t> queueTask(const TaskRequest& r);

// The tail every queuing operation shares: the owner as the task's admin,
// the task, its audit row and the stored row. A failed task creation is
// dbError of the cause, or the cause wrapped with task_error when given.
base::Result<models::Task> queueVMTask(const models::VM& vm, const std::string& desc, const std::string& audit,
                                       const std::string& script, const std::string& vars = "",
                                       const std::string& task_error = "");

// The password rules of the VM operations: at least 8 bytes, and a letter
// (a-z, A-Z), a digit and any other character among its UTF-8 characters.
bool LongEnough(std::string_view password);
bool HasAllClasses(std::string_view password);

// The pattern, for grep -E, of the template volumes of tmpl: "tpl_", the
// name with blanks as "-", and the date the download gave it, if any.
std::string TemplateVolumePattern(std::string_view tmpl);

}  // namespace vmops
