# %% [markdown]
# # quick-start

# %%
import raduviroda

print(raduviroda.__version__)
