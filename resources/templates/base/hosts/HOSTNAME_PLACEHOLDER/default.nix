# Settings of this machine only.
{ ... }:
{
  networking.hostName = "HOSTNAME_PLACEHOLDER";
  nixpkgs.hostPlatform = "PLATFORM_PLACEHOLDER";

  system.primaryUser = "USERNAME_PLACEHOLDER";
  users.users."USERNAME_PLACEHOLDER".home = "/Users/USERNAME_PLACEHOLDER";

  # Read the nix-darwin changelog before changing this value.
  system.stateVersion = 6;
}
