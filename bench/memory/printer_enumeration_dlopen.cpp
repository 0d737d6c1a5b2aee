// Experiment for the memory figures in docs/performance.md, not part of the product: the CUPS
// printer list with libcups loaded by dlopen for each call and unloaded again afterwards.
#include <cups/cups.h>
#include <dlfcn.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "printing/printer_enumeration.h"

namespace tavrel {
namespace {

struct LibraryClose {
    void operator()(void* handle) const { dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryClose>;

template <typename Function>
Function symbol(const Library& library, const char* name) {
    return reinterpret_cast<Function>(dlsym(library.get(), name));
}

const char* no_password(const char* /*prompt*/, http_t* /*http*/, const char* /*method*/,
                        const char* /*resource*/, void* /*user_data*/) {
    return nullptr;
}

}  // namespace

std::expected<PrinterNameList, std::string> enumerate_printers() {
    const Library cups{dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL)};
    if (!cups) {
        return std::unexpected(std::string("libcups.so.2 could not be loaded"));
    }
    const auto set_password_cb = symbol<decltype(&cupsSetPasswordCB2)>(cups, "cupsSetPasswordCB2");
    const auto server_name = symbol<decltype(&cupsServer)>(cups, "cupsServer");
    const auto ipp_port = symbol<decltype(&ippPort)>(cups, "ippPort");
    const auto encryption = symbol<decltype(&cupsEncryption)>(cups, "cupsEncryption");
    const auto connect_http = symbol<decltype(&httpConnect2)>(cups, "httpConnect2");
    const auto close_http = symbol<decltype(&httpClose)>(cups, "httpClose");
    const auto new_request = symbol<decltype(&ippNewRequest)>(cups, "ippNewRequest");
    const auto add_string = symbol<decltype(&ippAddString)>(cups, "ippAddString");
    const auto user = symbol<decltype(&cupsUser)>(cups, "cupsUser");
    const auto do_request = symbol<decltype(&cupsDoRequest)>(cups, "cupsDoRequest");
    const auto status_code = symbol<decltype(&ippGetStatusCode)>(cups, "ippGetStatusCode");
    const auto find_first = symbol<decltype(&ippFindAttribute)>(cups, "ippFindAttribute");
    const auto find_next = symbol<decltype(&ippFindNextAttribute)>(cups, "ippFindNextAttribute");
    const auto get_string = symbol<decltype(&ippGetString)>(cups, "ippGetString");
    const auto delete_ipp = symbol<decltype(&ippDelete)>(cups, "ippDelete");
    if (!set_password_cb || !server_name || !ipp_port || !encryption || !connect_http ||
        !close_http || !new_request || !add_string || !user || !do_request || !status_code ||
        !find_first || !find_next || !get_string || !delete_ipp) {
        return std::unexpected(std::string("libcups.so.2 lacks a needed function"));
    }

    set_password_cb(no_password, nullptr);
    const std::string server = server_name();
    const std::unique_ptr<http_t, decltype(close_http)> http{
        connect_http(server.c_str(), ipp_port(), nullptr, AF_UNSPEC, encryption(), 1, 5000,
                     nullptr),
        close_http};
    if (!http) {
        return std::unexpected(std::string("cannot connect to the scheduler"));
    }
    ipp_t* request = new_request(IPP_OP_CUPS_GET_PRINTERS);
    add_string(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "printer-name");
    add_string(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user());
    const std::unique_ptr<ipp_t, decltype(delete_ipp)> response{
        do_request(http.get(), request, "/"), delete_ipp};
    std::vector<std::string> names;
    if (response && status_code(response.get()) <= IPP_STATUS_OK_CONFLICTING) {
        for (ipp_attribute_t* attribute = find_first(response.get(), "printer-name", IPP_TAG_NAME);
             attribute != nullptr;
             attribute = find_next(response.get(), "printer-name", IPP_TAG_NAME)) {
            if (const char* name = get_string(attribute, 0, nullptr)) {
                names.emplace_back(name);
            }
        }
    }
    return normalize_printer_names(std::move(names));
}

}  // namespace tavrel
