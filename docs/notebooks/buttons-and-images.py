# %% [markdown]
# # buttons-and-images

# %%
import raduviroda

print(raduviroda.__version__)
