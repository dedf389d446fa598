"""Quick start: import raduviroda and look at the demo table it ships."""

import raduviroda

table = raduviroda.load_demo_data()  # "openpv_sampled"; "openpv" is the full set
print(f"raduviroda {raduviroda.__version__}: demo table with {len(table)} rows")
print(table.head())
print(table.dtypes)
