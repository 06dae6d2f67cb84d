# Writes OUTPUT, a C++ source that holds the operator's page: each of FILES
# as a raw string, found by its path on the hub's HTTP face.
set(entries "")
foreach(file IN LISTS FILES)
    get_filename_component(name ${file} NAME)
    file(READ ${file} body)
    string(FIND "${body}" ")vornweb\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "${file} holds the raw string's end mark )vornweb\"")
    endif()
    if(name MATCHES "\\.html$")
        set(type "text/html; charset=utf-8")
    elseif(name MATCHES "\\.js$")
        set(type "text/javascript; charset=utf-8")
    elseif(name MATCHES "\\.css$")
        set(type "text/css; charset=utf-8")
    else()
        message(FATAL_ERROR "no content type for ${file}")
    endif()
    if(name STREQUAL "index.html")
        set(name "")
    endif()
    string(APPEND entries "    {\"/${name}\", \"${type}\", R\"vornweb(${body})vornweb\"},\n")
endforeach()
file(WRITE ${OUTPUT}.new "// Made by hub/web/embed.cmake from hub/web: edit those files.
#include \"web_files.h\"

namespace vorn::hub {
namespace {
const WebFile kFiles[] = {
${entries}};
}  // namespace

const WebFile* FindWebFile(std::string_view path) {
    for (const WebFile& file : kFiles) {
        if (path == file.path) {
            return &file;
        }
    }
    return nullptr;
}

}  // namespace vorn::hub
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
