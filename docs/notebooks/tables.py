# %% [markdown]
# # tables

# %%
import raduviroda

print(raduviroda.__version__)
