-- Base schema of the shop database. Runs at every start, on a new empty
-- database and on every older one, before the ordered migrations: every
-- statement here only creates what is missing and never drops, empties or
-- overwrites anything. Older databases reach the same columns through the
-- migrations, which append each missing column at the end of its table.
--
-- Only indexes on columns that every older table already has may be created
-- here; the payment-number and fee-expense indexes come from the migrations.
--
-- The whole script is one transaction: a new database gets all of its tables
-- or none, and with one write to disk instead of one per table.

BEGIN;

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT
);

CREATE TABLE IF NOT EXISTS customers (
    id INTEGER PRIMARY KEY,
    name TEXT,
    street TEXT,
    zip_code TEXT,
    city TEXT,
    email TEXT,
    phone TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    customer_number INTEGER,
    internal INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS orders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    order_number INTEGER UNIQUE,
    customer_id INTEGER NOT NULL REFERENCES customers(id),
    status TEXT NOT NULL DEFAULT 'angefragt' CHECK (status IN ('angefragt', 'in_arbeit', 'versendet', 'fertig', 'storniert', 'abgelaufen', 'abgebrochen', 'widerruf_offen', 'widerrufen')),
    power_watts REAL,
    electricity_price_per_kwh REAL,
    final_price REAL,
    shipping_method TEXT,
    shipping_cost REAL,
    stripe_payment_link_id TEXT,
    stripe_payment_link_url TEXT,
    stripe_paid_at TEXT,
    offer_sent_at TEXT,
    offer_number TEXT,
    offer_created_at TEXT,
    order_type TEXT NOT NULL DEFAULT 'individual' CHECK (order_type IN ('individual', 'standard', 'digital')),
    delivery_calculated_days INTEGER,
    delivery_range_min INTEGER,
    delivery_range_max INTEGER,
    delivery_override_days INTEGER,
    delivery_override_reason TEXT,
    delivery_last_changed_at TEXT,
    payment_after_expiry INTEGER NOT NULL DEFAULT 0,
    fertigungsbeginn_am TEXT,
    fertigstellung_am TEXT,
    storniert_am TEXT,
    storno_grund TEXT CHECK (storno_grund IN ('customer_request', 'provider', 'not_deliverable') OR storno_grund IS NULL),
    storno_stufe INTEGER CHECK (storno_stufe IN (1, 2, 3) OR storno_stufe IS NULL),
    storno_stufe_prozent REAL,
    einbehalt_betrag REAL,
    erstattung_betrag REAL,
    kulanz_grund TEXT,
    stripe_refund_id TEXT,
    widerruf_eingegangen_am TEXT,
    widerruf_erklaerung TEXT,
    ruecksendung_status TEXT CHECK (ruecksendung_status IN ('offen', 'nachweis_erhalten', 'ware_erhalten') OR ruecksendung_status IS NULL),
    ruecksendung_nachweis_am TEXT,
    ware_erhalten_am TEXT,
    widerrufen_am TEXT,
    wertverlust_abzug REAL,
    wertverlust_grund TEXT,
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    tracking_number TEXT,
    tracking_sent_at TEXT,
    pickup_notified_at TEXT,
    shipping_provider TEXT,
    storno_regel_text TEXT,
    storno_regel_entgelt REAL,
    digital_consent_at TEXT,
    digital_consent_text TEXT,
    digital_consent_source TEXT,
    digital_consent_note TEXT,
    digital_delivered_at TEXT,
    digital_delivery_email TEXT,
    external_invoice_number TEXT,
    external_invoice_at TEXT,
    offer_payment_choice TEXT,
    offer_accepted_at TEXT,
    external_offer_number TEXT,
    reference TEXT,
    own_order INTEGER NOT NULL DEFAULT 0,
    machine_rate_per_hour REAL,
    failure_buffer_percent REAL,
    labor_rate_per_hour REAL,
    packaging_cost_per_order REAL
);

CREATE TABLE IF NOT EXISTS order_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    order_id INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE,
    description TEXT NOT NULL DEFAULT '',
    material TEXT,
    color TEXT,
    filament_grams REAL,
    filament_price_per_kg REAL,
    print_time_hours REAL,
    material_cost REAL,
    electricity_cost REAL,
    price_suggestion REAL,
    item_price REAL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    quantity REAL,
    printed_at TEXT,
    manufacturer TEXT,
    color_hex TEXT,
    markup_percent REAL,
    planned_start TEXT,
    planned_printer_id INTEGER,
    article_id INTEGER,
    article_colors TEXT,
    stock_reserved INTEGER,
    filaments TEXT,
    wish_label TEXT,
    wish_text TEXT,
    labor_minutes REAL,
    machine_cost REAL,
    buffer_cost REAL,
    labor_cost REAL,
    packaging_cost REAL
);

CREATE TABLE IF NOT EXISTS order_status_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    order_id INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE,
    event_type TEXT NOT NULL,
    old_status TEXT,
    new_status TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    metadata_json TEXT
);

CREATE INDEX IF NOT EXISTS idx_order_status_history_order_id ON order_status_history(order_id, created_at);

CREATE TABLE IF NOT EXISTS invoices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    invoice_number TEXT NOT NULL UNIQUE,
    order_id INTEGER REFERENCES orders(id),
    customer_id INTEGER NOT NULL REFERENCES customers(id),
    issue_date TEXT NOT NULL,
    due_date TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'offen' CHECK (status IN ('offen', 'bezahlt', 'ueberfaellig')),
    amount REAL NOT NULL,
    paid_date TEXT,
    note TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    invoice_sent_at TEXT,
    credit_for_invoice_id INTEGER REFERENCES invoices(id),
    retained_amount REAL,
    payment_way TEXT,
    handed_out_at TEXT,
    recipient_name TEXT,
    recipient_street TEXT,
    recipient_zip_code TEXT,
    recipient_city TEXT
);

CREATE TABLE IF NOT EXISTS invoice_items (
    id INTEGER PRIMARY KEY,
    invoice_id INTEGER,
    description TEXT,
    price REAL,
    sort_order INTEGER
);

CREATE TABLE IF NOT EXISTS payments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    order_id INTEGER REFERENCES orders(id) ON DELETE SET NULL,
    invoice_id INTEGER REFERENCES invoices(id) ON DELETE SET NULL,
    customer_id INTEGER REFERENCES customers(id),
    standalone_payment_link_id INTEGER REFERENCES standalone_payment_links(id) ON DELETE SET NULL,
    amount REAL NOT NULL,
    fee_amount REAL,
    payment_method_type TEXT,
    payment_method_brand TEXT,
    payment_method_last4 TEXT,
    payment_method_wallet TEXT,
    stripe_checkout_session_id TEXT,
    paid_at TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    payment_number TEXT,
    stripe_payment_intent_id TEXT,
    stripe_charge_id TEXT,
    customer_name TEXT,
    customer_email TEXT,
    description TEXT,
    provider_reference TEXT,
    receipt_pdf_path TEXT,
    receipt_pdf_generated_at TEXT,
    refunded_amount REAL,
    refunded_at TEXT,
    refund_reason TEXT,
    stripe_refund_id TEXT,
    credit_note_id INTEGER REFERENCES invoices(id) ON DELETE SET NULL,
    refund_note TEXT
);

CREATE TABLE IF NOT EXISTS standalone_payment_links (
    id INTEGER PRIMARY KEY,
    created_at TEXT DEFAULT (datetime('now')),
    items_json TEXT,
    amount REAL,
    stripe_payment_link_id TEXT,
    stripe_payment_link_url TEXT,
    active INTEGER DEFAULT 1,
    deactivated_at TEXT,
    customer_name TEXT,
    customer_email TEXT
);

CREATE TABLE IF NOT EXISTS expenses (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    date TEXT NOT NULL,
    category TEXT NOT NULL,
    description TEXT NOT NULL,
    amount REAL NOT NULL,
    receipt_path TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    payment_id INTEGER REFERENCES payments(id) ON DELETE SET NULL,
    expense_type TEXT
);

CREATE TABLE IF NOT EXISTS notifications (
    id INTEGER PRIMARY KEY,
    created_at TEXT DEFAULT (datetime('now')),
    message TEXT,
    category TEXT,
    link TEXT,
    read_at TEXT,
    quiet INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS filaments (
    id INTEGER PRIMARY KEY,
    manufacturer TEXT,
    material TEXT,
    color TEXT,
    color_hex TEXT,
    price_per_kg REAL
);

CREATE TABLE IF NOT EXISTS printers (
    id INTEGER PRIMARY KEY,
    name TEXT,
    device_id TEXT,
    sort_order INTEGER,
    connection TEXT NOT NULL DEFAULT 'cloud',
    lan_ip TEXT,
    lan_access_code TEXT,
    kind TEXT NOT NULL DEFAULT 'bambu'
);

CREATE TABLE IF NOT EXISTS printer_blocks (
    id INTEGER PRIMARY KEY,
    title TEXT,
    note TEXT,
    start TEXT,
    hours REAL,
    printer_id INTEGER
);

-- New articles are offered and keep no stock unless their writer says
-- otherwise (the article import relies on these two defaults).
CREATE TABLE IF NOT EXISTS articles (
    id INTEGER PRIMARY KEY,
    kind TEXT,
    name TEXT,
    sku TEXT,
    description TEXT,
    price REAL,
    print_hours REAL,
    labor_minutes REAL,
    active INTEGER DEFAULT 1,
    stock_enabled INTEGER DEFAULT 0,
    stock_min INTEGER,
    delivery_note TEXT,
    delivery_files TEXT,
    thumb TEXT,
    updated_at TEXT,
    plates TEXT,
    shop_source TEXT,
    shop_ref TEXT,
    print_files TEXT,
    hidden_images TEXT,
    individual INTEGER NOT NULL DEFAULT 0,
    wish_label TEXT,
    article_number INTEGER
);

CREATE TABLE IF NOT EXISTS article_filaments (
    article_id INTEGER,
    slot INTEGER,
    usage TEXT,
    grams REAL,
    manufacturer TEXT,
    material TEXT,
    color TEXT,
    color_hex TEXT,
    price_per_kg REAL,
    source_key TEXT
);

CREATE TABLE IF NOT EXISTS article_accessories (
    id INTEGER PRIMARY KEY,
    article_id INTEGER,
    name TEXT,
    quantity REAL,
    unit_price REAL,
    sort_order INTEGER
);

CREATE TABLE IF NOT EXISTS article_stock_moves (
    id INTEGER PRIMARY KEY,
    article_id INTEGER,
    combo TEXT,
    delta INTEGER,
    note TEXT
);

COMMIT;
