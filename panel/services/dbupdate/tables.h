// The tables the migrations create (the base tables are in the schema file).
// A creation time "now" is the Unix time of the insert.
#pragma once

#include <string>

namespace dbupdate::tables {

// SQL expression spliced between raw string literals as a column default, so SQLite evaluates it
// on each insert that omits the column. The CAST turns strftime's text seconds into an INTEGER,
// and the surrounding parentheses are required for an expression default. It must be a macro,
// because only adjacent literals concatenate. The #undef at the end keeps it out of other files.
#define DBUPDATE_NOW "(CAST(strftime('%s','now') AS INTEGER))"

// The columns of containers after its key; the first form keys it by the vm
// row it belongs to, the rebuilt form (kContainersNew) on its own.
inline constexpr const char* kContainerColumns = R"(
    node_id INTEGER NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    ip_address TEXT,
    proxy_port INTEGER NOT NULL DEFAULT 0,
    storage_pool TEXT NOT NULL DEFAULT 'tavrinx-pool',
    incus_name TEXT NOT NULL DEFAULT '',
    socket_dir TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(,
    UNIQUE(node_id, name)
))";

// The first form of containers, still tied to vm; the numbered migrations
// rebuild it without that reference and add the image columns.
inline const std::string kContainers =
    std::string(
        "CREATE TABLE IF NOT EXISTS containers (\n    container_id INTEGER PRIMARY KEY REFERENCES vm(id) ON "
        "DELETE CASCADE,") +
    kContainerColumns;

// Shares kContainerColumns with kContainers, so both forms keep identical columns after the key.
// container_id here is its own AUTOINCREMENT key instead of a vm reference. Without IF NOT EXISTS,
// running this while a containers_new table already exists fails instead of reusing that table.
// Both container forms are std::string, not constexpr, because they are built with operator+.
inline const std::string kContainersNew =
    std::string("CREATE TABLE containers_new (\n    container_id INTEGER PRIMARY KEY AUTOINCREMENT,") +
    kContainerColumns;

inline constexpr const char* kApps = R"(CREATE TABLE IF NOT EXISTS apps (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    container_id INTEGER NOT NULL REFERENCES containers(container_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    runtime TEXT NOT NULL DEFAULT 'container',
    status TEXT NOT NULL DEFAULT 'inactive',
    service_name TEXT NOT NULL,
    port INTEGER NOT NULL,
    proxy_port INTEGER NOT NULL,
    template_id INTEGER NOT NULL DEFAULT 0,
    unit_content TEXT NOT NULL DEFAULT '',
    settings TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(,
    UNIQUE(container_id, name)
))";

// Server names are unique within a node, and rows go away when their node is deleted. port
// defaults to PostgreSQL's standard 5432.
inline constexpr const char* kPostgresNodes = R"(CREATE TABLE IF NOT EXISTS postgres_nodes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    node_id INTEGER NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL DEFAULT 5432,
    admin_user TEXT NOT NULL,
    admin_password TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'offline',
    created_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(,
    UNIQUE(node_id, name)
))";

// postgres_node_id may be NULL. SQLite treats NULLs as distinct in UNIQUE, so two rows with a NULL
// node and the same name do not conflict. Deleting the vm or the server removes the row.
inline constexpr const char* kAppDatabases = R"(CREATE TABLE IF NOT EXISTS app_databases (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    vm_id INTEGER NOT NULL REFERENCES vm(id) ON DELETE CASCADE,
    postgres_node_id INTEGER REFERENCES postgres_nodes(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    username TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL DEFAULT 'postgres',
    size_bytes BIGINT DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(,
    UNIQUE(postgres_node_id, name)
))";

// Records which named migration ran against which database of which vm. The three-column UNIQUE
// makes a second insert of the same migration fail.
inline constexpr const char* kAppSchemaMigrations = R"(CREATE TABLE IF NOT EXISTS app_schema_migrations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    vm_id INTEGER NOT NULL REFERENCES vm(id) ON DELETE CASCADE,
    db_name TEXT NOT NULL,
    name TEXT NOT NULL,
    applied_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(,
    UNIQUE(vm_id, db_name, name)
))";

// hostname is unique across all containers, so one hostname can map to only one app host. ssl_cert
// and ssl_key are nullable BLOBs, and a row may exist without them.
inline constexpr const char* kAppHosts = R"(CREATE TABLE IF NOT EXISTS app_hosts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    container_id INTEGER NOT NULL REFERENCES containers(container_id) ON DELETE CASCADE,
    app_name TEXT NOT NULL,
    hostname TEXT NOT NULL,
    socket_path TEXT NOT NULL DEFAULT '',
    cert_path TEXT NOT NULL DEFAULT '',
    ssl_cert BLOB,
    ssl_key BLOB,
    created_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(,
    UNIQUE(hostname)
))";

// Template names are unique across the whole table. default_port is 8080 when the insert omits it.
inline constexpr const char* kAppTemplates = R"(CREATE TABLE IF NOT EXISTS app_templates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    unit_template TEXT NOT NULL,
    default_port INTEGER NOT NULL DEFAULT 8080,
    created_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(
))";

// A node can appear at most once per cluster name. is_initial_member defaults to FALSE, which
// SQLite stores as 0.
inline constexpr const char* kIncusClusterMembers = R"(CREATE TABLE IF NOT EXISTS incus_cluster_members (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    cluster_name TEXT NOT NULL,
    node_id INTEGER NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
    member_name TEXT NOT NULL,
    member_address TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'online',
    is_initial_member BOOLEAN NOT NULL DEFAULT FALSE,
    joined_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(,
    UNIQUE(cluster_name, node_id)
))";

// user_id is nullable and uses SET NULL, so deleting a user keeps the profile. updated_at gets its
// default only on insert, and nothing here refreshes it on update.
inline constexpr const char* kBillingProfiles = R"(CREATE TABLE IF NOT EXISTS billing_profiles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
    billing_cycle TEXT NOT NULL DEFAULT 'monthly',
    currency TEXT NOT NULL DEFAULT 'USD',
    status TEXT NOT NULL DEFAULT 'active',
    created_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(,
    updated_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(
))";

// Holds one row per resource_type because of its UNIQUE column. Every price column defaults to 0
// when omitted.
inline constexpr const char* kBillingDefaultPrices = R"(CREATE TABLE IF NOT EXISTS billing_default_prices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    resource_type TEXT NOT NULL UNIQUE,
    unit_price REAL NOT NULL DEFAULT 0,
    included_units REAL NOT NULL DEFAULT 0,
    unit_overage_price REAL NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(
))";

// Holds at most one price row per profile and resource type. These rows are deleted together with
// their profile.
inline constexpr const char* kBillingResourcePrices = R"(CREATE TABLE IF NOT EXISTS billing_resource_prices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL REFERENCES billing_profiles(id) ON DELETE CASCADE,
    resource_type TEXT NOT NULL,
    unit_price REAL NOT NULL DEFAULT 0,
    included_units REAL NOT NULL DEFAULT 0,
    unit_overage_price REAL NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(,
    UNIQUE(profile_id, resource_type)
))";

// Holds one usage row per user, billing_period text and resource type. Deleting the profile only
// clears billing_profile_id, so the usage row stays.
inline constexpr const char* kBillingUsage = R"(CREATE TABLE IF NOT EXISTS billing_usage (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    billing_profile_id INTEGER REFERENCES billing_profiles(id) ON DELETE SET NULL,
    billing_period TEXT NOT NULL,
    resource_type TEXT NOT NULL,
    units_used REAL NOT NULL DEFAULT 0,
    units_included REAL NOT NULL DEFAULT 0,
    overage_units REAL NOT NULL DEFAULT 0,
    total_cost REAL NOT NULL DEFAULT 0,
    calculated_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(,
    UNIQUE(user_id, billing_period, resource_type)
))";

// No UNIQUE constraint, so several items may share a user, period and resource. resource_id is an
// unreferenced integer, so any value is accepted.
inline constexpr const char* kBillingLineItems = R"(CREATE TABLE IF NOT EXISTS billing_line_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    billing_profile_id INTEGER REFERENCES billing_profiles(id) ON DELETE SET NULL,
    billing_period TEXT NOT NULL,
    resource_id INTEGER NOT NULL,
    resource_type TEXT NOT NULL,
    description TEXT NOT NULL,
    units REAL NOT NULL DEFAULT 0,
    unit_price REAL NOT NULL DEFAULT 0,
    total_cost REAL NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(
))";

// sent_at has no default, so every insert must supply the time itself.
inline constexpr const char* kMailSent = R"(CREATE TABLE IF NOT EXISTS mail_sent (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    sent_at INTEGER NOT NULL
))";

// No primary key or UNIQUE constraint, so identical entries are all kept under SQLite's implicit
// rowid. Only app_name, proc_id and subsystem may be omitted, and they become ''.
inline constexpr const char* kSyslog = R"(CREATE TABLE IF NOT EXISTS syslog (
    "time" INTEGER NOT NULL,
    server_id INTEGER NOT NULL,
    hostname TEXT NOT NULL,
    facility SMALLINT NOT NULL,
    severity SMALLINT NOT NULL,
    app_name TEXT NOT NULL DEFAULT '',
    proc_id TEXT NOT NULL DEFAULT '',
    message TEXT NOT NULL,
    subsystem TEXT NOT NULL DEFAULT ''
))";

// node and owner are plain text, not references. The same filename can exist once per owner on
// each node.
inline constexpr const char* kIsos = R"(CREATE TABLE IF NOT EXISTS isos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    filename VARCHAR(255) NOT NULL,
    node VARCHAR(255) NOT NULL,
    size BIGINT NOT NULL DEFAULT 0,
    owner VARCHAR(20) NOT NULL,
    uploaded INTEGER NOT NULL,
    source_url TEXT NOT NULL DEFAULT '',
    task_id INTEGER NOT NULL DEFAULT 0,
    UNIQUE(node, filename, owner)
))";

// Holds one quota per username and node. An omitted quota_bytes becomes 5368709120, which is 5 ×
// 1024³.
inline constexpr const char* kIsoQuotas = R"(CREATE TABLE IF NOT EXISTS iso_quotas (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username VARCHAR(20) NOT NULL,
    node VARCHAR(255) NOT NULL,
    quota_bytes BIGINT NOT NULL DEFAULT 5368709120,
    UNIQUE(username, node)
))";

// Holds one row per PCI address on each node. last_seen is 0 until a caller writes a time.
inline constexpr const char* kPciDevices = R"(CREATE TABLE IF NOT EXISTS pci_devices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    node VARCHAR(255) NOT NULL,
    pci_address VARCHAR(20) NOT NULL,
    vendor_id VARCHAR(10) NOT NULL,
    device_id VARCHAR(10) NOT NULL,
    description TEXT NOT NULL,
    iommu_group INTEGER NOT NULL DEFAULT 0,
    driver VARCHAR(64) NOT NULL DEFAULT '',
    last_seen INTEGER NOT NULL DEFAULT 0,
    UNIQUE(node, pci_address)
))";

// UNIQUE(pci_device_id) lets a device be attached to at most one vm row. Deleting the device
// removes the attachment. vm is text, not a reference.
inline constexpr const char* kVmPci = R"(CREATE TABLE IF NOT EXISTS vm_pci (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    vm VARCHAR(20) NOT NULL,
    pci_device_id INTEGER NOT NULL REFERENCES pci_devices(id) ON DELETE CASCADE,
    created INTEGER NOT NULL DEFAULT 0,
    UNIQUE(pci_device_id)
))";

// Stores timed samples with no key or UNIQUE constraint, so repeated rows for one backup are all
// kept. Numeric counters default to 0.
inline constexpr const char* kBackupMetrics = R"(CREATE TABLE IF NOT EXISTS backup_metrics (
    "time" INTEGER NOT NULL,
    server VARCHAR(255) NOT NULL,
    owner VARCHAR(20) NOT NULL,
    backup_id INTEGER NOT NULL DEFAULT 0,
    backup_type VARCHAR(20) NOT NULL,
    duration_ms BIGINT NOT NULL DEFAULT 0,
    source_bytes BIGINT NOT NULL DEFAULT 0,
    compressed_bytes BIGINT NOT NULL DEFAULT 0,
    disk_read_bps BIGINT NOT NULL DEFAULT 0,
    s3_upload_bps BIGINT NOT NULL DEFAULT 0,
    disk_read_iops INTEGER NOT NULL DEFAULT 0,
    lv_name VARCHAR(255) NOT NULL DEFAULT '',
    s3_key VARCHAR(255) NOT NULL DEFAULT ''
))";

// Manifest names are unique per vm. A row inserted without a parent gets '' in parent_manifest,
// and one without a backend gets 'cas'.
inline constexpr const char* kBackupManifests = R"(CREATE TABLE IF NOT EXISTS backup_manifests (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner VARCHAR(255) NOT NULL,
    vm VARCHAR(255) NOT NULL,
    manifest_name VARCHAR(255) NOT NULL,
    manifest_type VARCHAR(20) NOT NULL,
    parent_manifest VARCHAR(255) NOT NULL DEFAULT '',
    created INTEGER NOT NULL,
    source_size BIGINT NOT NULL,
    unique_blocks INTEGER NOT NULL,
    dedup_blocks INTEGER NOT NULL DEFAULT 0,
    storage_backend VARCHAR(20) NOT NULL DEFAULT 'cas',
    UNIQUE(vm, manifest_name)
))";

// port is stored as text with default '22'. The UNIQUE pair allows one stored key per hostname and
// port. first_seen and last_seen have no defaults.
inline constexpr const char* kSshHostKeys = R"(CREATE TABLE IF NOT EXISTS ssh_host_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    hostname VARCHAR(255) NOT NULL,
    port VARCHAR(10) NOT NULL DEFAULT '22',
    host_key TEXT NOT NULL,
    fingerprint VARCHAR(255) NOT NULL,
    first_seen INTEGER NOT NULL,
    last_seen INTEGER NOT NULL,
    UNIQUE(hostname, port)
))";

// Has no id column. The composite primary key rejects a second identical tag for the same
// username.
inline constexpr const char* kVmTags = R"(CREATE TABLE IF NOT EXISTS vm_tags (
    username VARCHAR(20) NOT NULL,
    tag VARCHAR(64) NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (username, tag)
))";

// reseller_id is nullable, and a registry is deleted with its reseller user. Names are unique
// across all resellers. insecure is an integer defaulting to 0.
inline constexpr const char* kImageRegistries = R"(CREATE TABLE IF NOT EXISTS image_registries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    reseller_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
    name TEXT NOT NULL UNIQUE,
    url TEXT NOT NULL,
    protocol TEXT NOT NULL DEFAULT 'docker',
    username TEXT,
    password_encrypted TEXT,
    insecure INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(
))";

// Each fingerprint appears once. suggested_volumes defaults to the text '[]', and inspected_at
// stays 0 until it is set.
inline constexpr const char* kImages = R"(CREATE TABLE IF NOT EXISTS images (
    image_id INTEGER PRIMARY KEY AUTOINCREMENT,
    fingerprint TEXT NOT NULL UNIQUE,
    remote TEXT NOT NULL DEFAULT '',
    alias TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    suggested_volumes TEXT NOT NULL DEFAULT '[]',
    inspected_at INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(
))";

// Keyed by container and volume name, so a container can't hold two volumes with one name. The
// reference names only containers(container_id), which both container table forms provide.
inline constexpr const char* kContainerVolumes = R"(CREATE TABLE IF NOT EXISTS container_volumes (
    container_id INTEGER NOT NULL REFERENCES containers(container_id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    container_path TEXT NOT NULL,
    incus_volume TEXT NOT NULL,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    source TEXT NOT NULL DEFAULT 'manual',
    created_at INTEGER NOT NULL DEFAULT )" DBUPDATE_NOW R"(,
    PRIMARY KEY (container_id, name)
))";

#undef DBUPDATE_NOW

}  // namespace dbupdate::tables
