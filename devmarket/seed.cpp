// The schema and the first start's seed: the demo accounts (with passwords made up once), the demo
// sellers and the app and game catalogue.

#include "devmarket_schema.hpp"
#include "server_internal.hpp"

namespace velotrix::devmarket {
namespace {

// One seller that the first start writes to the sellers table. The columns demo, status and
// last_heartbeat are not here because migrate_and_seed writes the same values for each entry.
struct DemoSeller {
    const char* id;
    const char* gpu;
    const char* vendor;
    int benchmark;
    int vram;
    double reputation;
    int slots;
};
constexpr DemoSeller demo_sellers[] = {
    {"demo-seller-5090", "NVIDIA GeForce RTX 5090", "nvidia", 100, 32768, 0.95, 2},
    {"demo-seller-4090", "NVIDIA GeForce RTX 4090", "nvidia", 95, 24564, 0.98, 2},
    {"demo-seller-4080", "NVIDIA GeForce RTX 4080 SUPER", "nvidia", 82, 16376, 0.91, 2},
    {"demo-seller-4070", "NVIDIA GeForce RTX 4070", "nvidia", 62, 12282, 0.85, 2},
};

}  // namespace

// Runs at each start: first the schema script, then the missing columns, then the seed. The demo
// account's row marks a seeded database, so a later start returns before the inserts and leaves
// both passwords in seed empty. Server::create reads that emptiness as "no new credentials to
// write".
std::expected<void, std::string> Server::Impl::migrate_and_seed() {
    if (auto r = db.script(schema_sql); !r) return r;
    // Databases from before leases (and before earnings named their frames) lack those columns.
    struct Added {
        const char* table;
        const char* column;
    };
    for (const auto [table, column] :
         {Added{"chunks", "lease_until INTEGER"}, Added{"chunks", "leases_lost INTEGER NOT NULL DEFAULT 0"},
          Added{"ledger", "frames INTEGER"}}) {
        // The column name is the declaration up to its first space: "lease_until INTEGER" gives
        // "lease_until".
        std::string name = std::string(column).substr(0, std::string(column).find(' '));
        // SQLite refuses to add a column that is already there, so the table is asked first. This
        // lets the loop run on old and new databases alike.
        auto has = db.row("SELECT 1 AS ok FROM pragma_table_info(?) WHERE name = ?", {table, name});
        if (!has) return std::unexpected(has.error());
        if (!*has) {
            if (auto r = db.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column)); !r)
                return std::unexpected(r.error());
        }
    }
    auto existing = db.row("SELECT id FROM users WHERE email = ?", {"demo@velotrix.local"});
    if (!existing) return std::unexpected(existing.error());
    seed.demoEmail = "demo@velotrix.local";
    seed.sellerEmail = "seller@velotrix.local";
    if (*existing) return {};

    // Accounts, sellers and catalogue are committed together. Were the demo account stored alone,
    // the next start would take the database for seeded and skip the rest.
    db::Transaction tx(db);
    const std::int64_t t = now();
    // Passwords are made up here, once: the stand-in has no built-in password.
    seed.demoPassword = "demo-" + signing::random_token(9);
    seed.sellerPassword = "seller-" + signing::random_token(9);
    for (auto [email, password, credit] : {std::tuple{seed.demoEmail, seed.demoPassword, 25.0},
                                           std::tuple{seed.sellerEmail, seed.sellerPassword, 0.0}}) {
        // Only the hash goes into the database; the plain password lives on in seed alone.
        auto hash = signing::hash_password(password);
        if (!hash) return std::unexpected(hash.error());
        std::string id = random_id("");
        auto r = db.exec(
            "INSERT INTO users (id, email, password_hash, user_metadata, balance_usd, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {id, email, *hash, std::string("{\"onboarded\":true,\"role\":\"both\"}"), credit, t, t});
        if (!r) return std::unexpected(r.error());
        // The opening balance gets a matching ledger row, so balance and ledger agree: 25.0 on
        // both sides for the demo account, and no row for the seller account's zero.
        if (credit > 0) {
            auto l =
                db.exec("INSERT INTO ledger (user_id, reason, session_id, at, delta_usd) VALUES (?, ?, NULL, ?, ?)",
                        {id, "admin-grant", t, credit});
            if (!l) return std::unexpected(l.error());
        }
    }
    for (const auto& s : demo_sellers) {
        // A demo seller has no user and no heartbeat. Its id doubles as its machine_id, and
        // next_assignment, which looks sellers up by user_id, cannot match the NULL.
        auto r = db.exec(
            "INSERT INTO sellers (id, user_id, machine_id, gpu_name, vendor, benchmark, vram_mb, max_chunks, "
            "reputation, demo, status, last_heartbeat, registered_at) "
            "VALUES (?, NULL, ?, ?, ?, ?, ?, ?, ?, 1, 'online', NULL, ?)",
            {s.id, s.id, s.gpu, s.vendor, s.benchmark, s.vram, s.slots, s.reputation, t});
        if (!r) return std::unexpected(r.error());
    }
    struct Item {
        const char* kind;
        const char* id;
        const char* name;
        const char* blurb;
    };
    constexpr Item items[] = {
        {"app", "blender", "Blender", "3D creation suite."},
        {"app", "slicer", "3D Slicer", "Medical image computing and visualisation."},
        {"game", "sky-racer", "Sky Racer", "Arcade racing above the clouds."},
    };
    int position = 0;
    for (const auto& item : items) {
        // The position follows the array order, 0 to 2, so reordering the array changes the stored
        // order of a fresh database only.
        auto r = db.exec("INSERT INTO catalog (kind, id, name, blurb, position) VALUES (?, ?, ?, ?, ?)",
                         {item.kind, item.id, item.name, item.blurb, position++});
        if (!r) return std::unexpected(r.error());
    }
    return tx.commit();
}

}  // namespace velotrix::devmarket
