"""Quick start: drive an Orvalith instance from Python.

Without the application installed, this starts the emulator that ships with raduviroda (set
ORVALITH_LOCATION to use a real installation instead), sends the demo table, opens a cockpit,
works with selections, reads the table back and saves the session.
"""

import os
import tempfile

import raduviroda
import raduviroda.emulator

path = "" if os.environ.get("ORVALITH_LOCATION") else raduviroda.emulator.emulator_path()
orv = raduviroda.start_orvalith(path=path)
print(f"started {orv._productName} {orv._versionName} at "
      f"{orv._address.decode()}:{orv._port}")

table = raduviroda.load_demo_data()  # photovoltaic and weather records
orv.send_data(table, mode="replace")
print(f"sent the demo table: {len(table)} rows, {len(table.columns)} columns")

orv.start_cockpit("Overview")
views = orv.get_view_properties()
print("views of the Overview cockpit:", ", ".join(views["Identifier"]))

# Focus the sunny records with high power, and keep them as a named condition.
sunny = ((table["weather"] == "sunny") & (table["ac_power_kw"] > 50)).fillna(False)
orv.set_selection(sunny.tolist(), description="sunny and productive", name="Productive")
focus = orv.get_selection()
productive = orv.get_condition("Productive")
print(f"records in the Focus: {sum(focus)}; in 'Productive': {sum(productive)}")

back = orv.get_data(limitToFocus=True)
print("the Focus read back as a DataFrame:")
print(back.head())
print(back.dtypes.to_string())

histogram = orv.get_view_data("Histogram")
print(f"histogram of the first numeric column: {len(histogram)} bins")

session = os.path.join(tempfile.mkdtemp(prefix="raduviroda-"), "quickstart.orvsession")
raduviroda.experimental.save_session(orv, session, "Embedded")
print(f"saved the session to {session} ({os.path.getsize(session)} bytes)")

orv.close()
print("closed the instance")
