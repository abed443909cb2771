// The server catalog's source: a stateless handle whose two fetches ask the control plane in force, plainly
// or for a fresh catalog. Nothing of the catalog is kept between calls.
#include "src/control_plane/catalog.hpp"
#include "src/control_plane/client.hpp"
#include "src/control_plane/env.hpp"
#include "src/services/wired.hpp"

namespace tolm::services {

namespace {

class LiveServerCatalog final : public ServerCatalogSource {
  public:
    JsonResult fetch() override { return get(false); }
    JsonResult fetch_fresh() override { return get(true); }

  private:
    static JsonResult get(bool fresh) {
        const control_plane::ClientSettings client = control_plane::client_settings();
        control_plane::catalog::FetchSettings settings;
        settings.ca_file = client.ca_file;
        auto got = control_plane::catalog::fetch_catalog(
            client.base_url.value_or(control_plane::env::current().base_url), fresh, settings);
        if (!got) {
            auto& e = got.error();
            return base::err(Error(ServiceError{e.code, e.message, e.retryable, std::move(e.details)}));
        }
        return control_plane::catalog::catalog_json(*got);
    }
};

}  // namespace

ServiceResult<std::shared_ptr<ServerCatalogSource>> WiredServices::server_catalog() {
    return std::shared_ptr<ServerCatalogSource>(std::make_shared<LiveServerCatalog>());
}

}  // namespace tolm::services
