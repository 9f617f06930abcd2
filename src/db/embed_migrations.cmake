# Writes a C++ file that carries every .sql file of MIGRATIONS_DIR as bytes,
# with its file name, for EmbeddedMigrations(). Run with cmake -P.
file(GLOB files RELATIVE "${MIGRATIONS_DIR}" "${MIGRATIONS_DIR}/*.sql")
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(name IN LISTS files)
  file(READ "${MIGRATIONS_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kScript${i}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(kScript${i}, ${len})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from the migrations folder; do not edit.
#include \"db/db.h\"

namespace pellomar::db {
namespace {
${body}
const MigrationFile kFiles[] = {
${table}    {\"\", std::string_view()},
};
}  // namespace

std::span<const MigrationFile> EmbeddedMigrations() {
  return std::span<const MigrationFile>(kFiles, ${i});
}

}  // namespace pellomar::db
")
# Rewrite only on change, so that an unchanged folder rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
