#!/usr/bin/python3
"""Helper of run.sh: makes the benchmark data and times Jinja2.

    bench_jinja2.py data                             -> JSON data on stdout
    bench_jinja2.py time <folder> <name> <data> <N> <out>
        renders N times with one compiled template, writes the output to
        <out> and prints the median milliseconds of one render: wall clock,
        then CPU time of the thread.
"""

import json
import random
import statistics
import sys
import time

import jinja2

STATUSES = ["angefragt", "in_arbeit", "versendet", "fertig", "storniert", "abgebrochen", "widerrufen"]
LABELS = {"angefragt": "Angefragt", "in_arbeit": "In Arbeit", "versendet": "Versendet", "fertig": "Fertig",
          "storniert": "Storniert", "abgebrochen": "Abgebrochen"}
NAMES = ["Anna Müller", "Ben Schäfer", "Clara & Co", "Dieter <Dido> Kraus", "Eva O'Neil", "Fritz Weiß"]
CITIES = [("50667", "Köln"), ("53111", "Bonn"), ("40213", "Düsseldorf"), ("", ""), ("45127", "Essen")]
TAGS = ["Eilauftrag", "Stammkunde", "PLA", "PETG", "Resin", "Abholung", "Versand"]
INVOICE_STATUSES = ["bezahlt", "offen", "gemahnt", "storniert", None]
WORDS = ["Halterung", "Gehäuse", "Ersatzteil", "Prototyp", "Figur", "Zahnrad", "Adapter", "Deckel", "Schild"]
FIRST_NAMES = ["Anna", "Ben", "Clara", "Dieter", "Eva", "Fritz", "Gül", "Hans-Peter", "Ida", "Jörg", "Karin", "Lena",
               "Mehmet", "Nina", "Otto", "Paula", "Ömer", "Ute", "Zoë"]
LAST_NAMES = ["Müller", "Schäfer", "Kraus", "O'Neil", "Weiß", "Yılmaz", "Becker", "Hoffmann", "Zimmermann",
              "Äpfelbaum", "Lange", "Nowak", "Richter", "Schulz", "Vogel", "Wagner", "Dąbrowski"]
STREETS = ["Hauptstraße", "Am Markt", "Kölner Str.", "Rheinufer", "Lindenallee", "Gartenweg", "Industriestr."]
PLACES = [("DE", "50667", "Köln"), ("DE", "53111", "Bonn"), ("DE", "40213", "Düsseldorf"), ("DE", "", ""),
          ("AT", "1010", "Wien"), ("CH", "8001", "Zürich"), ("NL", "6211", "Maastricht")]
CUSTOMER_TAGS = ["Stammkunde", "PLA", "PETG", "Resin", "Abholung", "Versand", "Schule", "Verein", "Rabatt ok",
                 "Zahlt spät"]
NOTES = ["", "", "<p>Bevorzugt <b>PETG</b> in Schwarz.</p>", "Ruft meist <i>vormittags</i> an &amp; will Rückruf.",
         "<p>Rechnung immer an die <a href=\"/kunden/1\">Buchhaltung</a> &ndash; nie an den Chef.</p>",
         "Sehr genau bei Toleranzen, Muster vorher zeigen. Liefert eigene STL-Dateien, oft mit Fehlern, "
         "bitte vor dem Druck prüfen und Rücksprache halten.",
         "<ul><li>Abholung Freitag</li><li>bar</li></ul>", "Hat 3 &lt;Drucker&gt; selbst – fragt nach Filament."]
ORDER_STATES = ["Angefragt", "In_Arbeit", "Versendet", "Fertig", "Storniert"]


def make_customers(rows=500):
    rnd = random.Random(815)
    customers = []
    for i in range(rows):
        first, last = rnd.choice(FIRST_NAMES), rnd.choice(LAST_NAMES)
        country, zip_code, city = rnd.choice(PLACES)
        recent = [{"id": 7000 + i * 10 + j, "title": " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(1, 4))),
                   "total": round(rnd.uniform(4, 600), 2), "state": rnd.choice(ORDER_STATES)}
                  for j in range(rnd.randint(0, 5))]
        last_order = None
        if recent:
            last_order = "20%02d-%02d-%02d" % (rnd.randint(23, 26), rnd.randint(1, 12), rnd.randint(1, 28))
        customer = {
            "id": 100 + i,
            "number": "K-%05d" % (100 + i),
            "name": (last + ", " + first) if i % 3 else (first + " " + last),
            "company": rnd.choice(["", "", "", "Druck & Form GmbH", "Modellbau Kraus KG",
                                   "Ingenieurbüro für Sondermaschinen und Vorrichtungsbau"]),
            "email": ("%s.%s@%s" % (first, last, rnd.choice(["Example.org", "mail.example", "firma.example"])))
            if rnd.random() < 0.85 else None,
            "phone": rnd.choice(["", "0221/123 45 67", "+49 228 98765", "0171/2345678"]),
            "street": rnd.choice(STREETS) + " " + str(rnd.randint(1, 120)) if city else "",
            "zip": zip_code,
            "city": city,
            "country": country,
            "notes": rnd.choice(NOTES),
            "tags": ", ".join(rnd.sample(CUSTOMER_TAGS, rnd.randint(0, 4))) + rnd.choice(["", ",", ", "]),
            "orders": len(recent) * rnd.randint(1, 4),
            "revenue": round(sum(r["total"] for r in recent) * rnd.uniform(1, 3), 2),
            "last_order": last_order,
            "newsletter": rnd.random() < 0.3,
            "status": rnd.choice(["aktiv", "aktiv", "aktiv", "neu", "gesperrt", "inaktiv"]),
            "discount": rnd.choice([0, 0, 0, 3, 5, 10]),
            "since": rnd.randint(2015, 2026),
            "recent": recent,
        }
        customers.append(customer)
    customers.sort(key=lambda c: (c["name"], c["id"]))
    return customers


def make_data(rows=500):
    rnd = random.Random(4711)
    orders = []
    for i in range(rows):
        parts = [{"name": rnd.choice(WORDS) + " " + str(rnd.randint(1, 99)), "grams": rnd.randint(5, 900)}
                 for _ in range(rnd.randint(0, 4))]
        orders.append({
            "id": 1000 + i,
            "number": i + 1,
            "customer": {"name": rnd.choice(NAMES), "email": "kunde%d@example.org" % i if i % 7 else None,
                         "company": "Firma %d GmbH" % i if i % 5 == 0 else ""},
            "title": " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(1, 9))),
            "parts": parts,
            "status": rnd.choice(STATUSES),
            "net": round(rnd.uniform(3, 2500), 2),
            "tax_rate": rnd.choice([19, 7, 0]),
            "overdue": rnd.random() < 0.1,
        })
    invoices = []
    for i in range(rows):
        zip_code, city = rnd.choice(CITIES)
        lines = [{"qty": rnd.randint(1, 12), "text": rnd.choice(WORDS) + " <" + str(rnd.randint(1, 99)) + ">",
                  "price": round(rnd.uniform(0.5, 300), 2), "discount": rnd.choice([0, 0, 0, 5, 12.5, 33.333])}
                 for _ in range(rnd.randint(0, 6))]
        status = rnd.choice(INVOICE_STATUSES)
        invoice = {
            "id": 5000 + i,
            "number": 20260000 + i,
            "customer": {"name": rnd.choice(NAMES), "email": "rechnung%d@example.org" % i if i % 6 else None,
                         "zip": zip_code, "city": city},
            "lines": lines,
            "tags": rnd.sample(TAGS, rnd.randint(0, 3)),
            "net": round(sum(l["qty"] * l["price"] for l in lines), 2),
            "tax_rate": rnd.choice([19, 7, 0]),
            "note": rnd.choice(["", "", "", "Teilzahlung vereinbart", "Bitte \"dringend\" prüfen"]),
        }
        if status is not None:
            invoice["status"] = status
        invoices.append(invoice)
    customers = make_customers(rows)
    return {
        "customers": customers,
        "letters": sorted({c["name"][:1].upper() for c in customers}),
        "inactive_before": "2025-01-01",
        "only_active": False,
        "shop": {"name": "Druckwerk & Co.", "city": "Köln"},
        "version": "1.86.0",
        "nav": [{"url": u, "label": l} for u, l in [("/", "Start"), ("/auftraege/", "Aufträge"), ("/kunden/", "Kunden"),
                                                     ("/rechnungen/", "Rechnungen"), ("/einstellungen/", "Einstellungen")]],
        "active_url": "/auftraege/",
        "flashes": [["success", "Auftrag A-0042 gespeichert."], ["error", "E-Mail <nicht> gesendet"]],
        "status_labels": LABELS,
        "status_filter": "in_arbeit",
        "query": "Zahnrad",
        "orders": orders,
        "year": 2026,
        "invoices": invoices,
        "total": round(sum(inv["net"] for inv in invoices), 2),
        "open_count": sum(1 for inv in invoices if inv.get("status") == "offen"),
    }


def time_jinja2(folder, name, data_path, repeat, out_path):
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(folder),
                             autoescape=jinja2.select_autoescape(default_for_string=False, default=False))
    with open(data_path, encoding="utf-8") as fh:
        data = json.load(fh)
    template = env.get_template(name)
    text = template.render(data)  # warm-up: compiles the parent and the imported macros too
    each, cpu = [], []
    for _ in range(repeat):
        start, cpu_start = time.perf_counter(), time.thread_time()
        text = template.render(data)
        cpu.append(time.thread_time() - cpu_start)
        each.append(time.perf_counter() - start)
    with open(out_path, "wb") as fh:
        fh.write(text.encode("utf-8"))
    print("%.4f %.4f" % (statistics.median(each) * 1000.0, statistics.median(cpu) * 1000.0))


def main(argv):
    if argv[:1] == ["data"]:
        json.dump(make_data(), sys.stdout, ensure_ascii=False)
        return 0
    if argv[:1] == ["time"] and len(argv) == 6:
        time_jinja2(argv[1], argv[2], argv[3], int(argv[4]), argv[5])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
