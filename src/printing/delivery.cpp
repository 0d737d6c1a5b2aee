#include "printing/delivery.h"

#include <utility>

#include "printing/network_transport.h"
#include "printing/spooler_transport.h"

namespace tavrel {
namespace {

std::expected<void, DeliveryFailure> through_spooler(const InstalledPrinter& printer,
                                                     std::span<const std::uint8_t> data) {
    auto sent = send_raw_spooler(printer.name, data);
    if (!sent) {
        return std::unexpected(DeliveryFailure{std::move(sent.error()), false});
    }
    return {};
}

CheckedDelivery checked_over_tcp(const NetworkPrinter& printer,
                                 std::span<const std::uint8_t> data) {
    CheckedDelivery delivery{{}, std::nullopt, std::nullopt};
    auto job = send_raw_tcp_checked(printer.host, printer.port, data);
    if (!job) {
        delivery.sent = std::unexpected(std::move(job.error()));
    } else if (!job->sent) {
        delivery.held_back = std::move(job->status);
    } else {
        delivery.after = std::move(job->status);
    }
    return delivery;
}

CheckedDelivery checked_through_spooler(const InstalledPrinter& printer,
                                        std::span<const std::uint8_t> data) {
    CheckedDelivery delivery{{}, std::nullopt, std::nullopt};
    auto before = query_spooler_status(printer.name);
    if (!before) {
        delivery.sent = std::unexpected(DeliveryFailure{std::move(before.error()), false});
        return delivery;
    }
    if (before->ready == false) {
        delivery.held_back = std::move(*before);
        return delivery;
    }
    delivery.sent = through_spooler(printer, data);
    if (delivery.sent) {
        if (auto after = query_spooler_status(printer.name)) {
            delivery.after = std::move(*after);
        }
    }
    return delivery;
}

}  // namespace

std::expected<void, DeliveryFailure> deliver(const PrinterTarget& target,
                                             std::span<const std::uint8_t> data) {
    if (const auto* network = std::get_if<NetworkPrinter>(&target))
        return send_raw_tcp(network->host, network->port, data);
    return through_spooler(std::get<InstalledPrinter>(target), data);
}

CheckedDelivery deliver_with_check(const PrinterTarget& target,
                                   std::span<const std::uint8_t> data) {
    if (const auto* network = std::get_if<NetworkPrinter>(&target))
        return checked_over_tcp(*network, data);
    return checked_through_spooler(std::get<InstalledPrinter>(target), data);
}

}  // namespace tavrel
