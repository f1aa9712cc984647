-- Base schema of the panel database, installed once on the first start.
--
-- Written in PostgreSQL's dialect; the installer drops the lines SQLite has
-- no use for (extensions, grants, comments) before running the statements.
-- Only the base tables live here: the tables and columns added later are
-- created by the migrations that run on every start, so a new database and
-- an upgraded one end up with the same schema. Times are Unix seconds;
-- booleans are 0 and 1.

CREATE EXTENSION IF NOT EXISTS pgcrypto;

-- Accounts, sessions and settings

CREATE TABLE users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL DEFAULT '' UNIQUE,
    password TEXT NOT NULL DEFAULT '',
    level TEXT NOT NULL DEFAULT '',
    registered INTEGER NOT NULL DEFAULT 0,
    email TEXT NOT NULL DEFAULT '',
    login_status TEXT NOT NULL DEFAULT '',
    plan_disk_quota TEXT NOT NULL DEFAULT '',
    plan_swap_space TEXT NOT NULL DEFAULT '',
    plan_memory TEXT NOT NULL DEFAULT '',
    plan_bandwidth TEXT NOT NULL DEFAULT '',
    plan_vm_limit TEXT NOT NULL DEFAULT '',
    lang TEXT NOT NULL DEFAULT '',
    plan_ip_limit TEXT NOT NULL DEFAULT '',
    plan_cpu_percent TEXT NOT NULL DEFAULT '',
    plan_cpu_ghz TEXT NOT NULL DEFAULT '',
    plan_port_speed TEXT NOT NULL DEFAULT '',
    hide_recent_tasks INTEGER NOT NULL DEFAULT 0,
    allow_unowned_pools INTEGER DEFAULT NULL,
    plan_ipv6_limit TEXT NOT NULL DEFAULT '',
    plan_disk_speed TEXT NOT NULL DEFAULT '',
    plan_disk_iops TEXT NOT NULL DEFAULT '',
    permissions TEXT NOT NULL DEFAULT '',
    suspended_reason TEXT NOT NULL DEFAULT '',
    two_factor TEXT DEFAULT NULL,
    last_seen_syslog INTEGER DEFAULT NULL
);

CREATE TABLE session (
    id TEXT PRIMARY KEY,
    username TEXT NOT NULL DEFAULT '',
    ip_address TEXT NOT NULL DEFAULT '',
    json TEXT NOT NULL DEFAULT '',
    time INTEGER NOT NULL DEFAULT 0,
    expiry INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE logs_login (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    date INTEGER NOT NULL DEFAULT 0,
    username TEXT NOT NULL DEFAULT '',
    level TEXT NOT NULL DEFAULT '',
    ip_address TEXT NOT NULL DEFAULT '',
    hostname TEXT NOT NULL DEFAULT ''
);

CREATE TABLE logs_admin (
    object TEXT NOT NULL DEFAULT '',
    action TEXT NOT NULL DEFAULT '',
    date INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE reset_pw (
    username TEXT NOT NULL DEFAULT '',
    "table" TEXT NOT NULL DEFAULT ''
);

CREATE TABLE api (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ip_address TEXT NOT NULL DEFAULT '',
    api_key TEXT NOT NULL DEFAULT '',
    owner TEXT NOT NULL DEFAULT '',
    permissions TEXT NOT NULL DEFAULT ''
);

CREATE TABLE config (
    config_name TEXT NOT NULL UNIQUE,
    config_value TEXT NOT NULL DEFAULT ''
);
COMMENT ON TABLE config IS 'settings saved from the settings pages that are not INI keys';

-- Nodes

CREATE TABLE nodes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    hostname TEXT NOT NULL DEFAULT '' UNIQUE,
    ip_address TEXT NOT NULL DEFAULT '',
    node_type TEXT NOT NULL DEFAULT '',
    dns TEXT NOT NULL DEFAULT '',
    loadavg TEXT NOT NULL DEFAULT '',
    ssh_user TEXT NOT NULL DEFAULT '',
    ssh_privatekey TEXT NOT NULL DEFAULT '',
    ssh_publickey TEXT NOT NULL DEFAULT '',
    ssh_status INTEGER NOT NULL DEFAULT 0,
    totalmem TEXT NOT NULL DEFAULT '',
    totaldisk TEXT NOT NULL DEFAULT '',
    ssh_port INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 0,
    pool TEXT NOT NULL DEFAULT '',
    ip_address_public TEXT NOT NULL DEFAULT '',
    diskpaths TEXT NOT NULL DEFAULT '',
    template INTEGER NOT NULL DEFAULT 0,
    interface_public TEXT NOT NULL DEFAULT '',
    bruteforce_limit INTEGER NOT NULL DEFAULT 0,
    cpu_num INTEGER NOT NULL DEFAULT 0,
    cpu_ghz REAL NOT NULL DEFAULT 0,
    down_since INTEGER NOT NULL DEFAULT 0,
    ha_enable INTEGER NOT NULL DEFAULT 0,
    ha_timeframe INTEGER NOT NULL DEFAULT 0,
    ha_mm INTEGER NOT NULL DEFAULT 0,
    ha_pool TEXT NOT NULL DEFAULT '',
    mantinencemode INTEGER NOT NULL DEFAULT 0,
    smart_check INTEGER NOT NULL DEFAULT 0,
    uptime INTEGER NOT NULL DEFAULT 0,
    idletime INTEGER NOT NULL DEFAULT 0,
    netdriver TEXT NOT NULL DEFAULT '',
    diskdriver TEXT NOT NULL DEFAULT '',
    ram_allocation INTEGER NOT NULL DEFAULT 0,
    reload_speed INTEGER NOT NULL DEFAULT 0,
    archive_path TEXT NOT NULL DEFAULT '',
    max_backup_age INTEGER NOT NULL DEFAULT 0,
    portfwd INTEGER NOT NULL DEFAULT 0,
    portfwd_private_ip TEXT NOT NULL DEFAULT '',
    ssl_generated INTEGER NOT NULL DEFAULT 0,
    auto_backup TEXT NOT NULL DEFAULT '',
    backup_compress INTEGER NOT NULL DEFAULT 0,
    auto_start TEXT NOT NULL DEFAULT '',
    installed INTEGER NOT NULL DEFAULT 0,
    cpu_threads INTEGER NOT NULL DEFAULT 0,
    cpu_sockets INTEGER NOT NULL DEFAULT 0,
    ksm INTEGER NOT NULL DEFAULT 0,
    sslmode INTEGER NOT NULL DEFAULT 0,
    dhcp INTEGER NOT NULL DEFAULT 0,
    tplgroup TEXT DEFAULT NULL,
    secret TEXT NOT NULL DEFAULT '',
    ipv6_address TEXT NOT NULL DEFAULT '',
    default_gateway TEXT NOT NULL DEFAULT '',
    roles TEXT NOT NULL DEFAULT ''
);

CREATE TABLE server_pools (
    name TEXT NOT NULL UNIQUE,
    owner TEXT DEFAULT NULL
);

CREATE TABLE alerts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    node INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT 0,
    updated INTEGER NOT NULL DEFAULT 0,
    message TEXT NOT NULL DEFAULT ''
);

CREATE TABLE vm_cpupin (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner TEXT NOT NULL DEFAULT '',
    node TEXT NOT NULL DEFAULT '',
    vcpu INTEGER NOT NULL DEFAULT 0,
    core INTEGER NOT NULL DEFAULT 0
);

-- Virtual machines

CREATE TABLE vm (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    vm_type TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT '',
    username TEXT NOT NULL DEFAULT '' UNIQUE,
    owner TEXT NOT NULL DEFAULT '',
    login_status TEXT NOT NULL DEFAULT '',
    password TEXT NOT NULL DEFAULT '',
    email TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL DEFAULT 0,
    hostname TEXT NOT NULL DEFAULT '',
    template TEXT NOT NULL DEFAULT '',
    plan TEXT NOT NULL DEFAULT '',
    plan_mod TEXT NOT NULL DEFAULT '',
    ip_addresses TEXT NOT NULL DEFAULT '',
    node TEXT NOT NULL DEFAULT '',
    dns_resolvers TEXT NOT NULL DEFAULT '',
    plan_disk_quota TEXT NOT NULL DEFAULT '',
    plan_disk_speed TEXT NOT NULL DEFAULT '',
    plan_disk_iops TEXT NOT NULL DEFAULT '',
    plan_disk_inodes TEXT NOT NULL DEFAULT '',
    plan_io_priority TEXT NOT NULL DEFAULT '',
    plan_memory TEXT NOT NULL DEFAULT '',
    plan_cpu_clock TEXT NOT NULL DEFAULT '',
    plan_cpu_ghz TEXT NOT NULL DEFAULT '',
    plan_cpu_num TEXT NOT NULL DEFAULT '',
    plan_bandwidth TEXT NOT NULL DEFAULT '',
    plan_port_speed TEXT NOT NULL DEFAULT '',
    allow_rebuild TEXT NOT NULL DEFAULT '',
    plan_iptables_rules TEXT NOT NULL DEFAULT '',
    mac_address TEXT NOT NULL DEFAULT '',
    iso TEXT NOT NULL DEFAULT '',
    vnc_display INTEGER NOT NULL DEFAULT 0,
    boot TEXT NOT NULL DEFAULT '',
    lang TEXT NOT NULL DEFAULT '',
    block_email INTEGER NOT NULL DEFAULT 0,
    suspended_reason TEXT NOT NULL DEFAULT '',
    kvm_password TEXT NOT NULL DEFAULT '',
    os_user TEXT NOT NULL DEFAULT '',
    console_privatekey TEXT NOT NULL DEFAULT '',
    driver_disk TEXT NOT NULL DEFAULT '',
    driver_net TEXT NOT NULL DEFAULT '',
    ipv6_conf TEXT NOT NULL DEFAULT '',
    shutdown_by_user TEXT NOT NULL DEFAULT '',
    two_factor TEXT DEFAULT NULL,
    status_arp INTEGER NOT NULL DEFAULT 0,
    bios TEXT NOT NULL DEFAULT '',
    gateway TEXT NOT NULL DEFAULT '',
    reset_password TEXT NOT NULL DEFAULT ''
);

CREATE TABLE vm_disks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner TEXT NOT NULL DEFAULT '',
    size INTEGER NOT NULL DEFAULT 0,
    lv_alloc INTEGER NOT NULL DEFAULT 0,
    dir TEXT NOT NULL DEFAULT '',
    file TEXT NOT NULL DEFAULT '',
    disk_type TEXT NOT NULL DEFAULT '',
    drbd_active INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE ports (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner TEXT NOT NULL DEFAULT '',
    node TEXT NOT NULL DEFAULT '',
    proto TEXT NOT NULL DEFAULT '',
    port INTEGER NOT NULL DEFAULT 0,
    dst INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE plans (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    plan_type TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    cpu_num TEXT NOT NULL DEFAULT '',
    cpu_clock TEXT NOT NULL DEFAULT '',
    memory TEXT NOT NULL DEFAULT '',
    disk_quota TEXT NOT NULL DEFAULT '',
    disk_iops TEXT NOT NULL DEFAULT '',
    disk_speed TEXT NOT NULL DEFAULT '',
    bandwidth TEXT NOT NULL DEFAULT '',
    port_speed TEXT NOT NULL DEFAULT ''
);

CREATE TABLE ippools (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL DEFAULT '',
    dns_resolvers TEXT NOT NULL DEFAULT '',
    gateway_ip TEXT NOT NULL DEFAULT '',
    netmask TEXT NOT NULL DEFAULT '',
    servers TEXT NOT NULL DEFAULT ''
);

CREATE TABLE ip_addresses (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pool INTEGER NOT NULL DEFAULT 0,
    vm TEXT NOT NULL DEFAULT '',
    ip TEXT NOT NULL DEFAULT '',
    internal_ip TEXT NOT NULL DEFAULT '',
    hostname TEXT NOT NULL DEFAULT '',
    exclude_reason TEXT NOT NULL DEFAULT ''
);

CREATE TABLE ipv6_pools (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL DEFAULT '',
    base TEXT NOT NULL DEFAULT '',
    cidr INTEGER NOT NULL DEFAULT 0,
    assignments INTEGER NOT NULL DEFAULT 0,
    dns TEXT NOT NULL DEFAULT '',
    servers TEXT NOT NULL DEFAULT ''
);

CREATE TABLE ipv6 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pool INTEGER NOT NULL DEFAULT 0,
    vm TEXT NOT NULL DEFAULT '',
    ip TEXT NOT NULL DEFAULT '',
    cidr INTEGER NOT NULL DEFAULT 0,
    multiplier INTEGER NOT NULL DEFAULT 0,
    interface TEXT NOT NULL DEFAULT ''
);

CREATE TABLE backups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner TEXT NOT NULL DEFAULT '',
    filename TEXT NOT NULL DEFAULT '',
    backup_type TEXT NOT NULL DEFAULT '',
    node TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL DEFAULT 0,
    deletable INTEGER NOT NULL DEFAULT 0,
    compressed INTEGER NOT NULL DEFAULT 0,
    comment TEXT NOT NULL DEFAULT '',
    delete_after_time INTEGER NOT NULL DEFAULT 0,
    task_id INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE migration_disks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner TEXT NOT NULL DEFAULT '',
    src TEXT NOT NULL DEFAULT '',
    dst TEXT NOT NULL DEFAULT ''
);

CREATE TABLE logs_vmaction (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    date INTEGER NOT NULL DEFAULT 0,
    username TEXT NOT NULL DEFAULT '',
    object TEXT NOT NULL DEFAULT '',
    action TEXT NOT NULL DEFAULT '',
    error TEXT NOT NULL DEFAULT ''
);

-- Tasks and templates

CREATE TABLE tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    description TEXT NOT NULL DEFAULT '',
    percent INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT '',
    started INTEGER NOT NULL DEFAULT 0,
    finished INTEGER NOT NULL DEFAULT 0,
    nonblocking INTEGER NOT NULL DEFAULT 0,
    admin TEXT NOT NULL DEFAULT '',
    owner TEXT NOT NULL DEFAULT '',
    task_type TEXT NOT NULL DEFAULT '',
    node TEXT NOT NULL DEFAULT ''
);

CREATE TABLE templates (
    name TEXT NOT NULL DEFAULT '',
    arch TEXT NOT NULL DEFAULT '',
    icon TEXT NOT NULL DEFAULT '',
    restricted_to_users TEXT NOT NULL DEFAULT '',
    settings TEXT DEFAULT NULL,
    UNIQUE(name, arch)
);

CREATE TABLE template_status (
    name TEXT NOT NULL DEFAULT '',
    node TEXT NOT NULL DEFAULT '',
    arch TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL DEFAULT 0,
    UNIQUE(node, name, arch)
);

CREATE TABLE template_groups (
    name TEXT NOT NULL UNIQUE,
    templates TEXT NOT NULL DEFAULT ''
);

-- Application sources

CREATE TABLE app_sources (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    app_id INTEGER NOT NULL DEFAULT 0,
    type TEXT NOT NULL DEFAULT '',
    git_url TEXT NOT NULL DEFAULT '',
    git_ref TEXT NOT NULL DEFAULT '',
    commit_sha TEXT NOT NULL DEFAULT '',
    artifact_path TEXT NOT NULL DEFAULT '',
    uploaded_at INTEGER NOT NULL DEFAULT 0
);

GRANT ALL ON ALL TABLES IN SCHEMA public TO tavrinx;
GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO tavrinx;
ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT ALL ON TABLES TO tavrinx;
