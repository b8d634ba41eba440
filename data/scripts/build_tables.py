#!/usr/bin/env python3
"""Writes data/wfo_station_map.json and data/EASData.json.

wfo_station_map.json: issuer stations (the part of the SAME "LLLLLLLL" field
before the "/", in capitals) whose weather forecast office code is not the
last three letters of a K.../W... call, mapped to the office code as it goes
into the warning-map image path (lower case). Source: the NWS office
identifiers (ICAO location identifiers of the offices: Alaska Region and
Pacific Region offices, and San Juan in Southern Region):
  PAFC Anchorage, PAFG Fairbanks, PAJK Juneau (Alaska Region offices),
  PHFO Honolulu, PGUM Guam (Tiyan), NSTU Pago Pago (American Samoa,
  office code PPG), TJSJ San Juan (office code SJU).

EASData.json: event codes and names that the notifier's built-in table lacks
or names wrongly. Element 0 of each entry is the name; no entry has an icon
address (element 1), since no icon service is known. Sources: the event
codes of 47 CFR 11.31(e) and the NWS list of NOAA Weather Radio SAME event
codes. Extreme Wind Warning (EWW) is already built in under its official
name, so it is not repeated. EHW and WCW are in neither list and are left
out (they fall to "Unknown Alert (...)", which is red). TOE is corrected:
its official name is "911 Telephone Outage Emergency", not a tornado
emergency.

usage: python3 data/scripts/build_tables.py [DATA_DIR]
"""
import json
import os
import sys

data_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

WFO_STATION_MAP = {
    "NSTU": "ppg",
    "PAFC": "afc",
    "PAFG": "afg",
    "PAJK": "ajk",
    "PGUM": "gum",
    "PHFO": "hfo",
    "TJSJ": "sju",
}

EAS_DATA = {
    "BLU": ["Blue Alert"],
    "DMO": ["Practice/Demo Warning"],
    "FZW": ["Freeze Warning"],
    "MEP": ["Missing and Endangered Persons"],
    "NAT": ["National Audible Test"],
    "NMN": ["Network Message Notification"],
    "NST": ["National Silent Test"],
    "SQW": ["Snow Squall Warning"],
    "SSA": ["Storm Surge Watch"],
    "SSW": ["Storm Surge Warning"],
    "TOE": ["911 Telephone Outage Emergency"],
}


def write(name, table):
    path = os.path.join(data_dir, name)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(table, f, indent=2, sort_keys=True, ensure_ascii=False)
        f.write("\n")
    print("wrote %d entries to %s" % (len(table), path), file=sys.stderr)


write("wfo_station_map.json", WFO_STATION_MAP)
write("EASData.json", EAS_DATA)
